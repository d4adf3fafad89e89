/*
 * Makes small Part 10 files for tests with pydicom and cuts the data set back out of such a file.
 * WriteObjects turns the specs into a JSON list, puts it beside the embedded script in a scratch
 * folder and runs python3 on both through Shell. The script's exit status decides between
 * returning and throwing, with the collected output as the message.
 */
#include "support/db/StoreFixtures.h"

#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>

#include "support/TempDir.h"

namespace storetest {

namespace {

// Reads a JSON list of objects and writes each as a Part 10 file.
constexpr const char* kWriter = R"PY(
import json, sys
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
syntaxes = {
    'explicit': '1.2.840.10008.1.2.1', 'implicit': '1.2.840.10008.1.2',
    'deflate': '1.2.840.10008.1.2.1.99', 'big': '1.2.840.10008.1.2.2',
    'jpeg': '1.2.840.10008.1.2.4.50',
}
folder, spec = sys.argv[1], json.load(open(sys.argv[2]))
for o in spec:
    ds = Dataset()
    if o['charset']:
        ds.SpecificCharacterSet = o['charset']
    ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    ds.SOPInstanceUID = o['sop']
    ds.StudyInstanceUID = o['study']
    ds.SeriesInstanceUID = o['series']
    if o['name'] is not None:
        ds.PatientName = o['name']
    if o['id'] is not None:
        ds.PatientID = o['id']
    if o['issuer']:
        ds.IssuerOfPatientID = o['issuer']
    if o['birth']:
        ds.PatientBirthDate = o['birth']
    if o['sex']:
        ds.PatientSex = o['sex']
    ds.Modality = 'OT'
    ds.SeriesNumber = 1
    ds.InstanceNumber = 1
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = 'MONOCHROME2'
    ds.Rows = (o['pixels'] + 255) // 256
    ds.Columns = 256
    ds.BitsAllocated = 8
    ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    pixels = bytes((i * 7) % 251 for i in range(ds.Rows * 256))
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = ds.SOPClassUID
    meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    meta.TransferSyntaxUID = syntaxes[o['syntax']]
    ds.file_meta = meta
    ds.is_little_endian = o['syntax'] != 'big'
    ds.is_implicit_VR = o['syntax'] == 'implicit'
    if o['syntax'] == 'jpeg':
        ds.PixelData = encapsulate([b'\xff\xd8\xff\xd9'])
        ds['PixelData'].is_undefined_length = True
        ds['PixelData'].VR = 'OB'
    else:
        ds.PixelData = pixels
    ds.save_as(folder + '/' + o['file'], write_like_original=False)
)PY";

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A missing value becomes null, which makes the script leave the attribute out; an empty string
// still writes the attribute, without a value.
std::string JsonOptional(const std::optional<std::string>& text) { return text ? JsonText(*text) : "null"; }

}  // namespace

// The shell expands nothing between single quotes. A quote in the text closes the string, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The result is -1 when the pipe cannot be opened, with output left untouched, and also when the
// shell did not exit normally.
int Shell(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  // The pipe is read to its end first, so a command with much output cannot block on a full pipe
  // while pclose waits for it.
  const int rc = pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void WriteObjects(const std::string& folder, const std::vector<TObjectSpec>& objects) {
  testsupport::TTempDir scratch;
  std::string json = "[";
  for (const TObjectSpec& o : objects) {
    // Before the first object the text is just the opening bracket, so the comma goes in from the
    // second object on.
    if (json.size() > 1) json += ",";
    json += "{\"file\":" + JsonText(o.file) + ",\"sop\":" + JsonText(o.sop) +
            ",\"study\":" + JsonText(o.study) + ",\"series\":" + JsonText(o.series) +
            ",\"name\":" + JsonOptional(o.name) + ",\"id\":" + JsonOptional(o.id) +
            ",\"issuer\":" + JsonText(o.issuer) + ",\"birth\":" + JsonText(o.birth) +
            ",\"sex\":" + JsonText(o.sex) + ",\"charset\":" + JsonText(o.charset) +
            ",\"syntax\":" + JsonText(o.syntax) + ",\"pixels\":" + std::to_string(o.pixelBytes) + "}";
  }
  json += "]";
  testsupport::WriteFile(scratch.Path() + "spec.json", json);
  testsupport::WriteFile(scratch.Path() + "writer.py", kWriter);
  std::string output;
  if (Shell("/usr/bin/python3 " + Quote(scratch.Path() + "writer.py") + " " + Quote(folder) + " " +
                Quote(scratch.Path() + "spec.json"),
            &output) != 0) {
    throw std::runtime_error("pydicom failed: " + output);
  }
}

std::string DatasetBytes(const std::string& path) {
  const std::string file = testsupport::ReadFile(path);
  // Preamble, "DICM", then group 0002 in explicit VR little endian: the
  // group length element gives the end.
  if (file.size() < 144 || file.compare(128, 4, "DICM") != 0) return {};
  // The preamble (128), the mark (4) and the element's tag, VR and length (8) put the group length
  // value at 140. It counts the bytes after itself, so a value of 200 makes the data set start at
  // 344.
  const auto* p = reinterpret_cast<const unsigned char*>(file.data()) + 140;
  // The top byte is widened before its shift, so that it cannot land in the sign bit of an int.
  const std::size_t groupLength = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::size_t>(p[3]) << 24);
  return file.substr(144 + groupLength);
}

}  // namespace storetest
