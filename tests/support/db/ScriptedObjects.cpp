/*
 * Turns a JSON description into DICOM files with an outside Python script, then feeds the chosen
 * ones one by one into the archive's storing path.
 */
#include "support/db/ScriptedObjects.h"

#include <gtest/gtest.h>

#include "archive/SaveDicomData.h"
#include "platform/Stream.h"
#include "support/Shell.h"
#include "support/TempDir.h"

namespace servicestest {

void StoreScriptedObjects(TStoredArchive& archive, const std::string& script, const std::string& specJson,
                          const std::vector<std::string>& files) {
  testsupport::TTempDir scratch;
  testsupport::WriteFile(scratch.Path() + "spec.json", specJson);
  const testsupport::TRun run = testsupport::Shell("/usr/bin/python3 " + script + " " + scratch.Path() +
                                                   "out objects " + scratch.Path() + "spec.json");
  // A failed ASSERT returns from this function at once, so nothing is stored after a failed
  // script, but the calling test goes on unless it checks for it.
  ASSERT_EQ(run.status, 0) << run.output;
  for (const std::string& file : files) {
    TSaveDicomData save(archive.DB(), archive.Storage());
    TFileStream stream(scratch.Path() + "out/" + file + ".dcm", TFileMode::OpenRead);
    ASSERT_EQ(save.SaveDicomFileData(stream, "MOD").outcome, TStoreOutcome::kStored) << file;
  }
}

}  // namespace servicestest
