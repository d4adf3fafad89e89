// Proves the file-store contract suite against a minimal store over one
// folder, so that the suite is known to pass for a sound store before the
// archive's disk store is checked against it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "dicom/data/BasicFileStoreContract.h"
#include "host/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// URLs are relative paths below one root, "/" or "\" between names; any "."
// or ".." name is refused. Deleted files go to "<root>DELETE/".
class TTrivialFileStore : public TBasicFileStore {
 public:
  // The root has to end in "/" because paths are built by plain joining: with "/tmp/w/store/", the
  // URL "a\b" becomes "/tmp/w/store/a/b", and deleted files lie in "/tmp/w/store/DELETE/".
  explicit TTrivialFileStore(std::string root) : root_(std::move(root)) {
    SetStoreName("triv");
    fs::create_directories(root_);
  }

  std::int64_t GetFileSize(const std::string& url) override {
    std::error_code ec;
    std::string p = Resolve(url);
    // A refused URL, a missing file and a folder give -1 alike; OpenRead relies on this to return
    // null for them.
    if (p.empty() || !fs::is_regular_file(p, ec)) return -1;
    return static_cast<std::int64_t>(fs::file_size(p, ec));
  }

  std::unique_ptr<TStream> OpenRead(const std::string& url) override {
    if (GetFileSize(url) < 0) return nullptr;
    try {
      return std::make_unique<TFileStream>(Resolve(url), TFileMode::OpenRead);
    } catch (const Exception&) {
      return nullptr;
    }
  }

  std::unique_ptr<TMemoryStream> LoadToMemory(const std::string& url) override {
    std::string p = Resolve(url);
    // Failure is an exception here, not the null that OpenRead returns.
    if (p.empty()) throw EFOpenError("Cannot open file \"" + url + "\"");
    auto stream = std::make_unique<TMemoryStream>();
    stream->LoadFromFile(p);
    return stream;
  }

  std::string GetLocalFileName(const std::string& url) override { return Resolve(url); }

  std::string BuildURL(const std::string& relativePath) override {
    std::string url = StoreName() + ":";
    std::string name;
    // Ends one name. An empty name, "." and ".." are written wholly in hex, since they would
    // otherwise vanish or change the path: "." becomes "%2E" and an empty name "%00". The "\x01"
    // only stands in for the empty name, so that the loop runs once.
    auto flush = [&] {
      if (name.empty() || name == "." || name == "..") {
        for (char c : name.empty() ? std::string("\x01") : name) url += Hex(c == '\x01' ? 0 : c);
      } else {
        url += name;
      }
      url += '\\';
      name.clear();
    };
    for (std::size_t i = 0; i < relativePath.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(relativePath[i]);
      if (c == '\\') {
        flush();
      } else if (c < 0x20 ||
                 std::string_view("*/:<>?|\"%").find(static_cast<char>(c)) != std::string_view::npos) {
        // "/" is escaped as well, because "\" is the one separator here, and so is "%", which
        // keeps an escape distinct from literal text. Thus "a\..\x:y" gives
        // "triv:a\%2E%2E\x%3Ay\".
        name += Hex(static_cast<char>(c));
      } else {
        name += static_cast<char>(c);
      }
    }
    if (!name.empty()) flush();
    // Only an empty path gets here without a final "\"; it gives "triv:\". A path that ends in "\"
    // was flushed in the loop and gains no extra "%00" name.
    if (url.back() != '\\') url += '\\';
    return url;
  }

  bool WriteStream(TStream& source, const std::string& folderUrl, std::string& fileName) override {
    std::string p = Resolve(folderUrl + fileName);
    std::error_code ec;
    // create_directories returns false when the folder already exists, so the error code is tested
    // and not the result.
    if (p.empty() || (fs::create_directories(fs::path(p).parent_path(), ec), ec)) return false;
    // O_EXCL makes an existing file a failure instead of overwriting it. It also means that the
    // unlink below can hit only a file that this call created.
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    try {
      TFileStream file(fd, p);
      file.CopyFrom(source, TStream::kWholeStream);
      return true;
    } catch (const Exception&) {
      unlink(p.c_str());
      return false;
    }
  }

  bool MoveLocalFileIn(const std::string& localPath, const std::string& url) override {
    std::string p = Resolve(url);
    std::error_code ec;
    if (p.empty() || (fs::create_directories(fs::path(p).parent_path(), ec), ec)) return false;
    // A rename replaces an existing target in one step, but cannot cross file systems; then the
    // file is copied and the source removed.
    if (std::rename(localPath.c_str(), p.c_str()) == 0) return true;
    if (!fs::copy_file(localPath, p, fs::copy_options::overwrite_existing, ec)) return false;
    fs::remove(localPath, ec);
    return true;
  }

  bool CopyFile(const std::string& sourceUrl, const std::string& targetUrl) override {
    std::string from = Resolve(sourceUrl);
    std::string to = Resolve(targetUrl);
    std::error_code ec;
    if (from.empty() || to.empty() || !fs::is_regular_file(from, ec)) return false;
    // An error here needs no test of its own: without the folder the copy fails and reports it.
    fs::create_directories(fs::path(to).parent_path(), ec);
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  }

  bool ReplaceFile(TStream& source, const std::string& url) override {
    std::string p = Resolve(url);
    std::error_code ec;
    // The move comes last in the condition, so nothing is moved for a refused or missing file. The
    // old content is then kept under "DELETE/" while the new file is created at the free path.
    if (p.empty() || !fs::is_regular_file(p, ec) || !MoveToDeleted(p, Relative(url))) return false;
    try {
      TFileStream file(p, TFileMode::Create);
      file.CopyFrom(source, TStream::kWholeStream);
      return true;
    } catch (const Exception&) {
      return false;
    }
  }

  bool DeleteFile(const std::string& url) override {
    std::string p = Resolve(url);
    std::error_code ec;
    if (p.empty() || !fs::exists(p, ec)) return false;
    return MoveToDeleted(p, Relative(url));
  }

  bool PurgeDeleted(std::chrono::system_clock::time_point before) override {
    // With no "DELETE" folder yet, the iterator starts at its end and the purge has nothing to do.
    PurgeBelow(root_ + "DELETE", before);
    return true;
  }

  bool DeleteDirectory(const std::string& url) override {
    std::string p = Resolve(url);
    if (p.empty()) return false;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::error_code ec;
    // The folder goes only if it holds no subfolder; with one inside, its files stay too.
    bool ok = fs::is_directory(p, ec);
    for (const auto& e : fs::directory_iterator(p, ec)) {
      if (e.is_directory()) ok = false;
    }
    if (ok) {
      for (const auto& e : fs::directory_iterator(p, ec)) fs::remove(e.path(), ec);
      ok = fs::remove(p, ec);
    }
    // Climbs and removes parents that are now empty, even when the folder itself was not deleted;
    // a parent with content fails to be removed and ends the loop. The size test stops at the
    // root: for root "/t/s/" (5), "/t/s/a" passes with 6 + 1, while "/t/s" with 4 + 1 does not.
    for (fs::path parent = fs::path(p).parent_path();
         parent.string().size() + 1 > root_.size() && fs::remove(parent, ec); parent = parent.parent_path()) {
    }
    return ok;
  }

  bool DeleteFolderContents(const std::string& localPath) override {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(localPath, ec)) {
      // remove_all reports an error as the largest value of its type, not as 0, which means
      // nothing was there.
      if (fs::remove_all(e.path(), ec) == static_cast<std::uintmax_t>(-1)) return false;
    }
    return !ec;
  }

  const std::string& Root() const { return root_; }

 private:
  static std::string Hex(char c) {
    // Room for "%", two digits and the final zero. The cast matters: a negative char would be
    // widened and print more than two digits.
    char buf[4];
    std::snprintf(buf, sizeof(buf), "%%%02X", static_cast<unsigned char>(c));
    return buf;
  }

  // The path below the root, "/" between names; empty for a refused URL.
  static std::string Relative(const std::string& url) {
    std::string rel;
    for (char c : url) rel += c == '\\' ? '/' : c;
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    for (std::size_t start = 0;;) {
      std::size_t slash = rel.find('/', start);
      // At the last name slash is npos, and substr cuts the overlong count at the end. Whole names
      // are compared, so "a/../b" is refused but "a..b" passes.
      std::string name = rel.substr(start, slash - start);
      if (name == "." || name == "..") return {};
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return rel;
  }

  // Empty means refused, and also the root itself, so callers that stop on empty cannot touch the
  // root. A store prefix is not stripped: "triv:a\" resolves to the folder "triv:a/" below the
  // root.
  std::string Resolve(const std::string& url) const {
    std::string rel = Relative(url);
    return rel.empty() ? std::string() : root_ + rel;
  }

  bool MoveToDeleted(std::string current, std::string rel) {
    while (!current.empty() && current.back() == '/') current.pop_back();
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    std::string target = root_ + "DELETE/" + rel;
    std::error_code ec;
    // A rename would replace an earlier deleted file of the same name, so a free one is sought:
    // "a", then "a_1", then "a_2".
    for (int i = 1; fs::exists(target, ec); ++i) target = root_ + "DELETE/" + rel + "_" + std::to_string(i);
    fs::create_directories(fs::path(target).parent_path(), ec);
    return std::rename(current.c_str(), target.c_str()) == 0;
  }

  static void PurgeBelow(const fs::path& folder, std::chrono::system_clock::time_point before) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      // lstat looks at a link itself, so the purge does not follow links out of the folder. The
      // age is the modification time, which a rename leaves unchanged.
      struct stat st {};
      if (lstat(e.path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        PurgeBelow(e.path(), before);
        // Runs after the recursion, so a folder emptied by it goes in the same pass.
        if (fs::is_empty(e.path(), ec)) fs::remove(e.path(), ec);
      } else if (std::chrono::system_clock::from_time_t(st.st_mtime) < before) {
        fs::remove(e.path(), ec);
      }
    }
  }

  std::string root_;
};

// Gives the typed suite its store. The work folder must end in "/", and since URLs are plain
// relative paths here, RawFileUrl has nothing to convert.
class TTrivialStoreFactory {
 public:
  explicit TTrivialStoreFactory(const std::string& workDir) : store_(workDir + "store/") {}
  TBasicFileStore& Store() { return store_; }
  std::vector<std::string> Roots() const { return {store_.Root()}; }
  std::string RawFileUrl(const std::string& relativePath) const { return relativePath; }

 private:
  TTrivialFileStore store_;
};

}  // namespace

namespace filestorecontract {
// The macro uses names that the suite's own macros generated, so it has to stand in the namespace
// of the suite.
INSTANTIATE_TYPED_TEST_SUITE_P(Trivial, BasicFileStoreContract, ::testing::Types<TTrivialStoreFactory>);
}  // namespace filestorecontract

// The store's root lies in its own test folder, yet BasePath is the system's temporary folder,
// with a final "/" so that names can be appended directly.
TEST(BasicFileStore, BaseWorksInTheSystemTemporaryFolder) {
  testsupport::TTempDir dir;
  TTrivialFileStore store(dir.Path() + "s/");
  EXPECT_EQ(store.BasePath(), SystemTempFolder());
  EXPECT_EQ(store.BasePath().back(), '/');
  EXPECT_EQ(store.StoreName(), "triv");
}
