// The page classes the server registers, set up once per test suite: the
// registries the pages read, the global settings, and every family that
// src/server registers.
#pragma once

#include <gtest/gtest.h>

#include "dicom/data/DicomRegistries.h"
#include "host/Config.h"
#include "server/PageRegistration.h"
#include "web/framework/HtmlObject.h"
#include "web/ris/DicomContentMappingResource.h"

/// A test suite over the registered page classes (PageClassRegistry()).
class TRegisteredPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CreateDicomRegistries();
    CreateDicomContentMappingResource();
    CreateGlobalSettings("");
    CreatePageClassRegistry();
    RegisterWebPages();
  }
  static void TearDownTestSuite() {
    DestroyPageClassRegistry();
    DestroyGlobalSettings();
    DestroyDicomContentMappingResource();
  }
};
