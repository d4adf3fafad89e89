// The status list names its columns by the process-wide data dictionary,
// which the server builds at start-up.
#include <gtest/gtest.h>

#include "dicom/dictionary/DicomDic.h"

namespace {

class TDictionaryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { CreateDataDictionary(); }
};

[[maybe_unused]] const ::testing::Environment* const kDictionary =
    ::testing::AddGlobalTestEnvironment(new TDictionaryEnvironment);

}  // namespace
