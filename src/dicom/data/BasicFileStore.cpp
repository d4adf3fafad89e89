/*
 * Starts a store in the system temporary folder, without a name.
 */
#include "dicom/data/BasicFileStore.h"

#include "host/TempFolder.h"

TBasicFileStore::TBasicFileStore() : basePath_(SystemTempFolder()) {}
