#include "dicom/data/BasicFileStore.h"

#include "dicom/data/TempFolder.h"

TBasicFileStore::TBasicFileStore() : basePath_(SystemTempFolder()) {}
