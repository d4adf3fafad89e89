// The jobs build and read datasets, which look their tags up in the
// process-wide DICOM registries the server builds at start-up.
#include <gtest/gtest.h>

#include "dicom/data/DicomRegistries.h"

namespace {

class TRegistriesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { CreateDicomRegistries(); }
  void TearDown() override { DestroyDicomRegistries(); }
};

[[maybe_unused]] const ::testing::Environment* const kRegistries =
    ::testing::AddGlobalTestEnvironment(new TRegistriesEnvironment);

}  // namespace
