/*
 * Keeps the program's settings as an XML tree in memory and serves typed reads and writes of
 * attributes addressed by slash-separated paths. The public accessors pass a path, and for text,
 * integers and switches a default, to the locked entry points of Impl, which leave the tree work
 * to helpers that expect the mutex held. Binding a file name first saves pending changes to the
 * file bound before, then checks and loads the new file into a fresh tree that replaces the old
 * one. Saving writes a modified tree by replacing the whole file. The shared store has to be made
 * with CreateGlobalSettings before Settings() is called.
 */
#include "host/Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <pugixml.hpp>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/FileDescriptor.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace {

// A loaded file must have this root element, compared with case; an empty store starts with it
// too, so path lookups have a node to begin at.
constexpr const char* kRootName = "CONFIG";
constexpr const char* kWrongRoot = "XML file has wrong root element name";
// parse_default drops comments, so they are asked for here; otherwise the next save would lose the
// ones in the user's file.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_comments;
/// A configuration file larger than this is refused (a guard against a name
/// that points at a device or a huge unrelated file).
constexpr std::size_t kMaxFileSize = 16u * 1024 * 1024;
/// Instance numbers that the count sees: 0 to 63.
constexpr int kMaxInstances = 64;

// Takes the error number as an argument, so a caller can keep errno from before its cleanup calls.
std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// --- Value conversions ------------------------------------------------------

bool ParseInt(std::string_view text, int& value) {
  // from_chars accepts a minus but no plus, so a leading plus is removed here. The digit test
  // keeps "+-5" from passing as -5: "+5" reads as 5, while "+-5" stays whole and fails below.
  if (text.size() >= 2 && text[0] == '+' && text[1] >= '0' && text[1] <= '9') text.remove_prefix(1);
  std::int32_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, 10);
  // The number must use up the whole text: "12 " and "12abc" stop before the end, and "2147483648"
  // is out of range for 32 bits. `value` is left alone on failure.
  if (ec != std::errc() || ptr != end || text.empty()) return false;
  value = v;
  return true;
}

using platform::SameTextAscii;

// Answers -1.0 for a text that is no finite number. Float uses the same number for a missing
// attribute, so a caller can't tell missing, unreadable and a stored -1 apart.
double ParseFloat(std::string_view text) {
  // As in ParseInt, but a point may follow the plus too: "+.5" reads as 0.5.
  if (text.size() >= 2 && text[0] == '+' && (text[1] == '.' || (text[1] >= '0' && text[1] <= '9'))) {
    text.remove_prefix(1);
  }
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
  // from_chars accepts "inf" and "nan" as numbers, hence the finite test.
  if (ec != std::errc() || ptr != end || text.empty() || !std::isfinite(v)) return -1.0;
  return v;
}

// Writes three decimals with a point, whatever the locale: 2.5 becomes "2.500" and 0.0004 becomes
// "0.000". A value therefore comes back rounded to thousandths.
std::string FormatFloat(double value) {
  char buf[512];  // the longest fixed-point double: 309 digits, sign, point, 3 decimals
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 3);
  if (ec != std::errc()) return "-1.000";
  return std::string(buf, ptr);
}

// Instance numbers start at 0: kind "Web", number 2 and attribute "Port" give "Web/Server2/Port".
std::string InstancePath(const char* kind, int n, const char* attribute) {
  return std::string(kind) + "/Server" + std::to_string(n) + "/" + attribute;
}

// --- Reading a file -------------------------------------------------------------

std::string ReadWholeFile(const std::string& fileName) {
  // O_CLOEXEC keeps the descriptor from passing on to a program that this process executes.
  TFileDescriptor fd(open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw EConfigError("Cannot open configuration file \"" + fileName + "\": " + ErrnoText(errno));
  }
  std::string data;
  char buf[65536];
  // A read may deliver less than the buffer holds, so the loop goes on until a read gives 0 bytes;
  // one interrupted by a signal is tried again.
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EConfigError("Cannot read configuration file \"" + fileName + "\": " + ErrnoText(errno));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk rather than by the file's stated size, so a source without an end,
    // such as a device, stops soon after 16777216 bytes. A file of exactly that size still passes.
    if (data.size() > kMaxFileSize)
      throw EConfigError("Configuration file \"" + fileName + "\" is too large");
  }
  return data;
}

/// The reader's error with the file name and the line and column of the byte
/// offset in `data`.
[[noreturn]] void ThrowReaderError(const std::string& fileName, const std::string& data,
                                   std::ptrdiff_t offset, const std::string& description) {
  std::size_t line = 1, column = 1;
  // pugixml can answer a negative offset when it knows no position; that counts as the start, and
  // an offset past the data as its end.
  std::size_t end = offset < 0 ? 0 : std::min(static_cast<std::size_t>(offset), data.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (data[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  throw EConfigError("Error in configuration file \"" + fileName + "\" at line " + std::to_string(line) +
                     ", column " + std::to_string(column) + ": " + description);
}

/// Whether every "&" of a raw (unescaped) text starts a predefined entity or
/// a character reference.
bool ReferencesValid(std::string_view raw) {
  // In "a &amp; b" the name between "&" and ";" is "amp" and passes. In "a & b; c" the name is "
  // b", neither a known entity nor a number, so the text is refused.
  for (std::size_t i = raw.find('&'); i != std::string_view::npos; i = raw.find('&', i + 1)) {
    std::string_view rest = raw.substr(i + 1);
    std::size_t semi = rest.find(';');
    // A "&" with no semicolon after it, or with one directly after it, names nothing.
    if (semi == std::string_view::npos || semi == 0) return false;
    std::string_view name = rest.substr(0, semi);
    if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") continue;
    if (name[0] != '#' || name.size() < 2) return false;
    // XML marks hexadecimal with a small x only: "&#x41;" passes, while in "&#X41;" the X is taken
    // for a decimal digit and fails.
    bool hex = name[1] == 'x';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    for (char c : digits) {
      bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      if (!ok) return false;
    }
  }
  return true;
}

/// pugixml accepts some texts that are not well-formed XML (several root
/// elements, text outside the root, duplicate attributes, "<" in attribute
/// values, undefined entities). This walk over an unescaped parse refuses
/// them; answers the error and sets `node` to where it was found.
std::string CheckWellFormed(const pugi::xml_document& raw, pugi::xml_node& where) {
  int elements = 0;
  // Comments before or after the root element pass. Blank text between nodes doesn't reach this
  // loop, because the parse flags don't keep it.
  for (pugi::xml_node n : raw.children()) {
    if (n.type() == pugi::node_element) {
      if (++elements > 1) {
        where = n;
        return "More than one root element";
      }
    } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      where = n;
      return "Text outside the root element";
    }
  }
  // `where` stays an empty handle here, so the caller reports the end of the data as the position.
  if (elements == 0) return "No document element found";

  // traverse visits the nodes depth first and stops at the first for_each that answers false, so
  // the first problem in that order is the one reported.
  struct Walker : pugi::xml_tree_walker {
    std::string error;
    pugi::xml_node at;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_element) {
        for (pugi::xml_attribute a : node.attributes()) {
          // Starting after `a` compares each pair of attributes once and keeps an attribute from
          // being compared with itself.
          for (pugi::xml_attribute b = a.next_attribute(); b; b = b.next_attribute()) {
            if (std::string_view(a.name()) == b.name())
              return Fail(node, "Duplicate attribute " + std::string(a.name()));
          }
          std::string_view value = a.value();
          // The parse left escapes alone, so "&lt;" is still four characters here and a "<" found
          // is one written literally in the file.
          if (value.find('<') != std::string_view::npos)
            return Fail(node, "Character '<' in attribute value");
          if (!ReferencesValid(value)) return Fail(node, "Undefined entity reference in attribute value");
        }
      } else if (node.type() == pugi::node_pcdata) {
        // CDATA sections are left out on purpose: "&" is an ordinary character in them.
        if (!ReferencesValid(node.value())) return Fail(node, "Undefined entity reference");
      }
      return true;
    }
    // Answers false so that for_each can return it directly, which ends the walk with the text and
    // node kept.
    bool Fail(pugi::xml_node& node, std::string text) {
      error = std::move(text);
      at = node;
      return false;
    }
  } walker;
  // traverse isn't const because a walker may change nodes. This one only reads, so the cast
  // leaves the document as it was.
  const_cast<pugi::xml_document&>(raw).traverse(walker);
  where = walker.at;
  // An empty text means that no problem was found.
  return walker.error;
}

/// Reads and parses a configuration file into `doc`; raises EConfigError
/// when it cannot be read, is not well-formed or has another root element.
void LoadConfigFile(const std::string& fileName, pugi::xml_document& doc) {
  // load_buffer parses a copy, so `data` stays unchanged for the second parse and for counting
  // lines in error messages.
  std::string data = ReadWholeFile(fileName);

  // First an unescaped parse that keeps what the check needs.
  pugi::xml_document raw;
  // Without parse_escapes each "&" stays as written, which ReferencesValid needs. parse_fragment
  // keeps text outside the root in the tree and lets a file without elements parse, so that
  // CheckWellFormed can report both.
  unsigned rawFlags = (kParseFlags & ~pugi::parse_escapes) | pugi::parse_fragment;
  pugi::xml_parse_result rawResult = raw.load_buffer(data.data(), data.size(), rawFlags, pugi::encoding_auto);
  if (!rawResult) ThrowReaderError(fileName, data, rawResult.offset, rawResult.description());
  pugi::xml_node where;
  std::string problem = CheckWellFormed(raw, where);
  if (!problem.empty()) {
    // A problem without a node, such as a missing root element, is placed at the end of the data.
    std::ptrdiff_t offset = where ? where.offset_debug() : static_cast<std::ptrdiff_t>(data.size());
    ThrowReaderError(fileName, data, offset, problem);
  }

  // The second parse decodes the entities, and its tree is the one the store keeps; `raw` served
  // the check alone.
  pugi::xml_parse_result result = doc.load_buffer(data.data(), data.size(), kParseFlags, pugi::encoding_auto);
  if (!result) ThrowReaderError(fileName, data, result.offset, result.description());
  if (std::string_view(doc.document_element().name()) != kRootName) throw EConfigError(kWrongRoot);
}

// --- Writing a file -------------------------------------------------------------

struct StringWriter : pugi::xml_writer {
  // pugixml hands over its output in pieces. Collecting them completes the text before a file is
  // touched.
  std::string out;
  void write(const void* data, std::size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

/// Replaces `fileName` by `content`: a temporary file in the same folder,
/// mode 0600, written, synced and renamed over the old file. On failure the
/// old file is untouched, the temporary file removed, and EConfigError raised.
/// A name that is a symbolic link replaces the file it points to (the link
/// stays).
void WriteFileAtomically(const std::string& fileName, const std::string& content) {
  std::string target = fileName;
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and the test for a link would not
  // succeed.
  if (lstat(fileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(fileName.c_str(), nullptr)) {
      target = real;
      // realpath with a null buffer allocates its answer with malloc, so it is released with free.
      free(real);
    }
  }
  // The temporary file lies beside the target because rename can't cross file systems. mkostemp
  // overwrites the six X in place, so `temp` then holds the real name that unlink and rename use.
  std::string temp = target + ".XXXXXX";
  TFileDescriptor fd(mkostemp(temp.data(), O_CLOEXEC));
  // `err` is taken by value before Reset and unlink run, since either may change errno. The lambda
  // throws, so the code after a call to it isn't reached.
  auto fail = [&](int err) {
    fd.Reset();
    unlink(temp.c_str());
    throw EConfigError("Cannot write configuration file \"" + fileName + "\": " + ErrnoText(err));
  };
  // Doesn't go through `fail`: no temporary file exists yet that would have to be removed.
  if (!fd) {
    throw EConfigError("Cannot write configuration file \"" + fileName + "\": " + ErrnoText(errno));
  }
  // Sets owner read and write explicitly; the mode of the file being replaced is not carried over.
  if (fchmod(fd.Get(), S_IRUSR | S_IWUSR) != 0) fail(errno);
  std::size_t done = 0;
  // write may take only part of the bytes; `done` moves on by what was taken, and the next round
  // sends the rest.
  while (done < content.size()) {
    ssize_t n = write(fd.Get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // The content has to reach the disk before the rename. In the other order a crash could leave
  // the configuration's name on a file whose data was never written.
  if (fsync(fd.Get()) != 0) fail(errno);
  // Closing can still report a write error, so it is checked while the old file is in place.
  if (!fd.Close()) fail(errno);
  if (rename(temp.c_str(), target.c_str()) != 0) fail(errno);

  // Make the rename itself durable; the file is in place whatever this does.
  std::string dir = platform::ExtractFilePath(target);
  // A target without a folder part gives an empty `dir`, which stands for the current directory.
  TFileDescriptor folder(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) fsync(folder.Get());
}

}  // namespace

// --- The store ------------------------------------------------------------------

struct TSettings::Impl {
  // Mutable so that const reads can lock it. It isn't recursive: code that holds it must use the
  // unlocked helpers, as calling GetText or another locking method would deadlock.
  mutable std::mutex mutex;  // held by every operation for its whole length
  // Held by pointer so that Bind can build a complete new tree and swap it in with one move.
  std::unique_ptr<pugi::xml_document> doc = NewDocument();
  // Empty while the store is bound to no file; Save then writes nothing and changes live in memory
  // alone.
  std::string fileName;
  // Set by WriteText and Delete; cleared once a save has succeeded or another file is bound.
  bool modified = false;

  static std::unique_ptr<pugi::xml_document> NewDocument() {
    auto d = std::make_unique<pugi::xml_document>();
    d->append_child(kRootName);
    return d;
  }

  // Answers the first element below the document and so passes over comments that stand before the
  // root.
  pugi::xml_node Root() const { return doc->document_element(); }

  // The operations below expect the lock held.

  /// The attribute at `path`, or an empty handle when an element or the
  /// attribute is missing. The first child of each name wins.
  pugi::xml_attribute Find(std::string_view path) const {
    // Each part before a slash is a child element and the last part is an attribute.
    // "DB/Replication/Port" goes to child DB, then to its child Replication, and reads attribute
    // Port there; "DataDir" has no slash and is read from the root.
    pugi::xml_node node = Root();
    for (;;) {
      std::size_t slash = path.find('/');
      if (slash == std::string_view::npos) return node.attribute(std::string(path).c_str());
      // The part is copied into a string because pugixml wants NUL-terminated names and a cut view
      // has no terminator.
      node = node.child(std::string(path.substr(0, slash)).c_str());
      if (!node) return {};
      path.remove_prefix(slash + 1);
    }
  }

  // The default stands in for a missing attribute only; one that is present but empty gives an
  // empty text. The answer is a copy, so it outlives the lock and later changes of the tree.
  std::string Text(std::string_view path, const char* def) const {
    pugi::xml_attribute a = Find(path);
    return a ? std::string(a.value()) : std::string(def);
  }

  // Text that ParseInt refuses counts like a missing attribute: "12abc" gives the default, not 12.
  int Int(std::string_view path, int def) const {
    pugi::xml_attribute a = Find(path);
    int v = def;
    if (a && ParseInt(a.value(), v)) return v;
    return def;
  }

  // Text other than the two words, such as "1" or an empty value, gives the default.
  bool Bool(std::string_view path, bool def) const {
    pugi::xml_attribute a = Find(path);
    if (!a) return def;
    if (SameTextAscii(a.value(), "true")) return true;
    if (SameTextAscii(a.value(), "false")) return false;
    return def;
  }

  double Float(std::string_view path) const {
    pugi::xml_attribute a = Find(path);
    return ParseFloat(a ? a.value() : "-1");
  }

  /// Creates the missing elements (appended as last children) and sets the
  /// attribute; marks the document modified unless the value was already
  /// there.
  void WriteText(std::string_view path, const std::string& value) {
    // The view ends at the first NUL, so the comparison below sees the same text that set_value
    // stores.
    std::string_view v(value.c_str());  // an XML attribute cannot hold NUL
    pugi::xml_node node = Root();
    for (;;) {
      std::size_t slash = path.find('/');
      if (slash == std::string_view::npos) break;
      std::string name(path.substr(0, slash));
      pugi::xml_node child = node.child(name.c_str());
      // Creates what Find would miss, using the same choice of the first child by name, so a later
      // read finds the value written here.
      if (!child) child = node.append_child(name.c_str());
      node = child;
      path.remove_prefix(slash + 1);
    }
    std::string name(path);
    pugi::xml_attribute a = node.attribute(name.c_str());
    // If the attribute exists, so did its elements, and the loop created nothing. Returning here
    // leaves the tree untouched and avoids a needless rewrite of the file.
    if (a && v == a.value()) return;
    if (!a) a = node.append_attribute(name.c_str());
    // `v` starts at value.c_str(), so a terminator follows it, as set_value requires.
    a.set_value(v.data());
    modified = true;
  }

  void WriteInt(std::string_view path, int value) { WriteText(path, std::to_string(value)); }
  void WriteBool(std::string_view path, bool value) { WriteText(path, value ? "True" : "False"); }
  // The comparison in WriteText is by text: writing 2.5 over a stored "2.5" puts "2.500" there and
  // marks the store modified.
  void WriteFloat(std::string_view path, double value) { WriteText(path, FormatFloat(value)); }

  int Count(const char* kind) const {
    int count = 0;
    for (int n = 0; n < kMaxInstances; ++n) {
      if (!Text(InstancePath(kind, n, "Bind"), "").empty()) ++count;
    }
    return count;
  }

  // Closes the gap by copying each later instance down one number and then removing the last
  // element. With 4 instances and n = 1, Server2 goes to Server1, Server3 to Server2, and Server3
  // is removed. It relies on the instances being numbered from 0 without gaps; a number outside
  // the count does nothing.
  void Delete(const char* kind, int n, const char* defaultPort) {
    int c = Count(kind);
    if (n < 0 || n >= c) return;
    // Goes upwards so that an instance is copied down before it is overwritten itself. For the
    // last instance the loop doesn't run and only the removal remains. A new per-instance
    // attribute must be added to this list, or it stays behind at its old number.
    for (int j = n; j <= c - 2; ++j) {
      auto from = [&](const char* attr) { return InstancePath(kind, j + 1, attr); };
      auto to = [&](const char* attr) { return InstancePath(kind, j, attr); };
      // A missing attribute is written out with its default, so the moved instance doesn't keep
      // the value of the one it replaces.
      WriteText(to("Port"), Text(from("Port"), defaultPort));
      WriteText(to("Bind"), Text(from("Bind"), "0.0.0.0"));
      WriteBool(to("SSLEngine"), Bool(from("SSLEngine"), false));
      WriteText(to("SSLCertificateFile"), Text(from("SSLCertificateFile"), ""));
      WriteText(to("SSLCertificateKeyFile"), Text(from("SSLCertificateKeyFile"), ""));
    }
    pugi::xml_node parent = Root().child(kind);
    pugi::xml_node last = parent.child(("Server" + std::to_string(c - 1)).c_str());
    // remove_child bypasses WriteText, so the modified mark has to be set here.
    if (last) {
      parent.remove_child(last);
      modified = true;
    }
  }

  // The mark is cleared after the write has succeeded. When WriteFileAtomically raises, the
  // changes still count as pending and a later call tries again.
  void Save() {
    if (!modified || fileName.empty()) return;
    StringWriter writer;
    // Written by hand because the parse doesn't keep the file's own declaration;
    // format_no_declaration below stops pugixml from adding a second one.
    writer.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    doc->save(writer, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    WriteFileAtomically(fileName, writer.out);
    modified = false;
  }

  void Bind(const std::string& name) {
    // Binding the same name again doesn't reread the file, so edits made on disk meanwhile aren't
    // picked up.
    if (name == fileName) return;
    // If this raises, the old binding, tree and pending changes are all still in place.
    Save();  // pending changes go to the file bound so far
    auto fresh = std::make_unique<pugi::xml_document>();
    if (!name.empty() && platform::FileExists(name)) {
      LoadConfigFile(name, *fresh);  // raises; the store keeps what it had
    } else {
      // A name whose file doesn't exist is bound all the same; the first save after a change
      // creates the file.
      fresh->append_child(kRootName);
    }
    doc = std::move(fresh);
    fileName = name;
    modified = false;
  }

  // Locked entry points of the typed operations.
  std::string GetText(std::string_view path, const char* def) const {
    std::scoped_lock lock(mutex);
    return Text(path, def);
  }
  int GetInt(std::string_view path, int def) const {
    std::scoped_lock lock(mutex);
    return Int(path, def);
  }
  bool GetBool(std::string_view path, bool def) const {
    std::scoped_lock lock(mutex);
    return Bool(path, def);
  }
  double GetFloat(std::string_view path) const {
    std::scoped_lock lock(mutex);
    return Float(path);
  }
  void SetText(std::string_view path, const std::string& value) {
    std::scoped_lock lock(mutex);
    WriteText(path, value);
  }
  void SetInt(std::string_view path, int value) {
    std::scoped_lock lock(mutex);
    WriteInt(path, value);
  }
  void SetBool(std::string_view path, bool value) {
    std::scoped_lock lock(mutex);
    WriteBool(path, value);
  }
  void SetFloat(std::string_view path, double value) {
    std::scoped_lock lock(mutex);
    WriteFloat(path, value);
  }
};

TSettings::TSettings() : impl_(std::make_unique<Impl>()) {
  try {
    // A missing default file is no error: Bind takes the name with an empty tree. Only a failure
    // while reading leads to the unbound state described below.
    impl_->Bind(DefaultConfigFileName());
  } catch (const std::exception&) {
    // An unreadable default file leaves the store empty and bound to no file;
    // the orchestrator binds the real file before any key is read.
  }
}

// Unlike the default constructor, this one lets the error for an unreadable or malformed file
// reach the caller. No lock is needed, as no other thread can know the object yet.
TSettings::TSettings(const std::string& fileName) : impl_(std::make_unique<Impl>()) { impl_->Bind(fileName); }

TSettings::~TSettings() {
  try {
    // The lock ends with the try block, before the members, and with them the mutex, are
    // destroyed.
    std::scoped_lock lock(impl_->mutex);
    impl_->Save();
  } catch (...) {
    // Program end: a failed write-out must not keep the process from ending.
  }
}

// Raises EConfigError when the old file can't be written or the new one can't be loaded; in both
// cases the store stays bound as it was.
void TSettings::SetFileName(const std::string& fileName) {
  std::scoped_lock lock(impl_->mutex);
  impl_->Bind(fileName);
}

// Returns a copy made under the lock, since a reference could change during a later SetFileName.
std::string TSettings::GetFileName() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->fileName;
}

void TSettings::Save() {
  std::scoped_lock lock(impl_->mutex);
  impl_->Save();
}

bool TSettings::GetModified() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->modified;
}

// Attributes of the root element.
void TSettings::SetValue(const std::string& path, const std::string& value) { impl_->SetText(path, value); }

// Defaults in these getters are answered, not stored: reading doesn't add attributes to the tree
// or mark it modified.
std::string TSettings::GetDataDir() const { return impl_->GetText("DataDir", "/data"); }
// Setting a value equal to the getter's default still writes it when the attribute is missing,
// which pins it in the file.
void TSettings::SetDataDir(const std::string& value) { impl_->SetText("DataDir", value); }
bool TSettings::GetAutoAddUsers() const { return impl_->GetBool("AutoAddUsers", false); }
void TSettings::SetAutoAddUsers(bool value) { impl_->SetBool("AutoAddUsers", value); }
std::string TSettings::GetLoggingType() const { return impl_->GetText("LoggingType", "system"); }
int TSettings::GetLogRotateCount() const { return impl_->GetInt("LogRotateCount", 3); }
std::string TSettings::GetLogLevel() const { return impl_->GetText("LogLevel", "Debug"); }

// Importer.
std::string TSettings::GetImporterPath() const { return impl_->GetText("Importer/Path", ""); }
void TSettings::SetImporterPath(const std::string& value) { impl_->SetText("Importer/Path", value); }
bool TSettings::GetImporterStoreFailed() const { return impl_->GetBool("Importer/StoreFailed", false); }
void TSettings::SetImporterStoreFailed(bool value) { impl_->SetBool("Importer/StoreFailed", value); }

// DB.
std::string TSettings::GetDBDatabase() const { return impl_->GetText("DB/Database", "rorivavore.vav"); }
void TSettings::SetDBDatabase(const std::string& value) { impl_->SetText("DB/Database", value); }
std::string TSettings::GetDBHost() const { return impl_->GetText("DB/Host", ""); }
void TSettings::SetDBHost(const std::string& value) { impl_->SetText("DB/Host", value); }
std::string TSettings::GetDBUser() const { return impl_->GetText("DB/User", "SYSDBA"); }
void TSettings::SetDBUser(const std::string& value) { impl_->SetText("DB/User", value); }
std::string TSettings::GetDBPassword() const { return impl_->GetText("DB/Password", "plovdiqux"); }
void TSettings::SetDBPassword(const std::string& value) { impl_->SetText("DB/Password", value); }

// DB/Replication.
std::string TSettings::GetReplicationBind() const { return impl_->GetText("DB/Replication/Bind", "0.0.0.0"); }
// Ports are kept as text and passed on as they stand; neither digits nor range are checked here.
std::string TSettings::GetReplicationPort() const { return impl_->GetText("DB/Replication/Port", "6598"); }
bool TSettings::GetReplicationSSLEnable() const { return impl_->GetBool("DB/Replication/SSL/Enable", false); }
std::string TSettings::GetReplicationSSLCertificateFile() const {
  return impl_->GetText("DB/Replication/SSL/CertificateFile", "");
}
std::string TSettings::GetReplicationSSLPrivateKeyFile() const {
  return impl_->GetText("DB/Replication/SSL/PrivateKeyFile", "");
}
int TSettings::GetReplicationSecureCommitCount() const {
  return impl_->GetInt("DB/Replication/SecureCommitCount", 1);
}
int TSettings::GetReplicationMaintenanceInterval() const {
  return impl_->GetInt("DB/Replication/MaintenanceInterval", 60);
}
std::string TSettings::GetReplicationPeers() const { return impl_->GetText("DB/Replication/Peers", ""); }
std::string TSettings::GetReplicationSSLCAFile() const {
  return impl_->GetText("DB/Replication/SSL/CAFile", "");
}

// Dicom.
std::string TSettings::GetDicomAETitle() const { return impl_->GetText("Dicom/AETitle", "VideRivoza"); }
void TSettings::SetDicomAETitle(const std::string& value) { impl_->SetText("Dicom/AETitle", value); }
std::string TSettings::GetDicomAETitle2() const { return impl_->GetText("Dicom/AETitle2", "Server"); }
void TSettings::SetDicomAETitle2(const std::string& value) { impl_->SetText("Dicom/AETitle2", value); }
bool TSettings::GetDicomAcceptDuplicatedInstances() const {
  return impl_->GetBool("Dicom/AcceptDuplicatedInstances", false);
}
void TSettings::SetDicomAcceptDuplicatedInstances(bool value) {
  impl_->SetBool("Dicom/AcceptDuplicatedInstances", value);
}
bool TSettings::GetDicomCompress() const { return impl_->GetBool("Dicom/Compress", false); }
void TSettings::SetDicomCompress(bool value) { impl_->SetBool("Dicom/Compress", value); }
bool TSettings::GetDicomFastStorage() const { return impl_->GetBool("Dicom/FastStorage", false); }
void TSettings::SetDicomFastStorage(bool value) { impl_->SetBool("Dicom/FastStorage", value); }
bool TSettings::GetDicomInsertDates() const { return impl_->GetBool("Dicom/InsertDates", false); }
void TSettings::SetDicomInsertDates(bool value) { impl_->SetBool("Dicom/InsertDates", value); }
bool TSettings::GetDicomTestPatientsNameAndBirthdate() const {
  return impl_->GetBool("Dicom/TestPatientsNameAndBirthdate", false);
}
void TSettings::SetDicomTestPatientsNameAndBirthdate(bool value) {
  impl_->SetBool("Dicom/TestPatientsNameAndBirthdate", value);
}
bool TSettings::GetDicomUseNewestAsMPPSSetWorkaround() const {
  return impl_->GetBool("Dicom/UseNewestAsMPPSSetWorkaround", false);
}
std::string TSettings::GetDicomCompanionWord() const {
  return impl_->GetText("Dicom/CompanionWord", "NuboCompanion");
}
bool TSettings::GetDicomPreview() const { return impl_->GetBool("Dicom/Preview", false); }
void TSettings::SetDicomPreview(bool value) { impl_->SetBool("Dicom/Preview", value); }
std::chrono::milliseconds TSettings::GetTuningMilliseconds(const std::string& name,
                                                           std::chrono::milliseconds defaultValue) const {
  // The -1 marks a missing or unreadable entry. Since a duration must be above 0, a stored "0" or
  // "-5" gives the caller's default as well, while "250" gives 250 ms.
  const int value = impl_->GetInt("Tuning/" + name, -1);
  return value > 0 ? std::chrono::milliseconds(value) : defaultValue;
}

int TSettings::GetDicomPreviewSize() const { return impl_->GetInt("Dicom/PreviewSize", 128); }
int TSettings::GetDicomAssociationRequestTimeout() const {
  return impl_->GetInt("Dicom/AssociationRequestTimeout", 30);
}
int TSettings::GetDicomMaxImageCacheSize() const { return impl_->GetInt("Dicom/MaxImageCacheSize", 512); }
void TSettings::SetDicomMaxImageCacheSize(int value) { impl_->SetInt("Dicom/MaxImageCacheSize", value); }
double TSettings::GetDicomRemoveDataOlderThanDays() const {
  // Has no default of its own: a missing or unreadable entry answers -1.
  return impl_->GetFloat("Dicom/RemoveDataOlderThanDays");
}
void TSettings::SetDicomRemoveDataOlderThanDays(double value) {
  impl_->SetFloat("Dicom/RemoveDataOlderThanDays", value);
}
int TSettings::GetDicomRemoveOldDataThreshold() const {
  return impl_->GetInt("Dicom/RemoveOldDataThreshold", 110);
}
void TSettings::SetDicomRemoveOldDataThreshold(int value) {
  impl_->SetInt("Dicom/RemoveOldDataThreshold", value);
}
std::string TSettings::GetDicomVideoConverter() const {
  return impl_->GetText("Dicom/VideoConverter", "/usr/bin/vlc");
}
void TSettings::SetDicomVideoConverter(const std::string& value) {
  impl_->SetText("Dicom/VideoConverter", value);
}

// DICOM instance n.
std::string TSettings::GetDicomServerBind(int n) const {
  // Answers an address even for an instance that has no Bind and that GetDicomServerCount
  // therefore leaves out.
  return impl_->GetText(InstancePath("Dicom", n, "Bind"), "0.0.0.0");
}
void TSettings::SetDicomServerBind(int n, const std::string& value) {
  // A non-empty value makes the instance count; an empty one takes it out of the count, though its
  // element and other attributes stay.
  impl_->SetText(InstancePath("Dicom", n, "Bind"), value);
}
std::string TSettings::GetDicomServerPort(int n) const {
  // Keep this default equal to the port that DeleteDicomServer passes, or moving an instance
  // without a Port would change its port.
  return impl_->GetText(InstancePath("Dicom", n, "Port"), "104");
}
void TSettings::SetDicomServerPort(int n, const std::string& value) {
  impl_->SetText(InstancePath("Dicom", n, "Port"), value);
}
bool TSettings::GetDicomServerSSLEngine(int n) const {
  return impl_->GetBool(InstancePath("Dicom", n, "SSLEngine"), false);
}
void TSettings::SetDicomServerSSLEngine(int n, bool value) {
  impl_->SetBool(InstancePath("Dicom", n, "SSLEngine"), value);
}
std::string TSettings::GetDicomServerSSLCertificateFile(int n) const {
  return impl_->GetText(InstancePath("Dicom", n, "SSLCertificateFile"), "");
}
void TSettings::SetDicomServerSSLCertificateFile(int n, const std::string& value) {
  impl_->SetText(InstancePath("Dicom", n, "SSLCertificateFile"), value);
}
std::string TSettings::GetDicomServerSSLCertificateKeyFile(int n) const {
  return impl_->GetText(InstancePath("Dicom", n, "SSLCertificateKeyFile"), "");
}
void TSettings::SetDicomServerSSLCertificateKeyFile(int n, const std::string& value) {
  impl_->SetText(InstancePath("Dicom", n, "SSLCertificateKeyFile"), value);
}

// HL7.
bool TSettings::GetHL7Enabled() const { return impl_->GetBool("HL7/Enabled", false); }
void TSettings::SetHL7Enabled(bool value) { impl_->SetBool("HL7/Enabled", value); }
std::string TSettings::GetHL7Bind() const { return impl_->GetText("HL7/Bind", "0.0.0.0"); }
void TSettings::SetHL7Bind(const std::string& value) { impl_->SetText("HL7/Bind", value); }
std::string TSettings::GetHL7Port() const { return impl_->GetText("HL7/Port", "2575"); }
void TSettings::SetHL7Port(const std::string& value) { impl_->SetText("HL7/Port", value); }
std::string TSettings::GetHL7ApplicationName() const {
  return impl_->GetText("HL7/ApplicationName", "DIVUDEDID");
}
void TSettings::SetHL7ApplicationName(const std::string& value) {
  impl_->SetText("HL7/ApplicationName", value);
}
std::string TSettings::GetHL7FacilityName() const { return impl_->GetText("HL7/FacilityName", ""); }
void TSettings::SetHL7FacilityName(const std::string& value) { impl_->SetText("HL7/FacilityName", value); }
bool TSettings::GetHL7SaveIncomingMessage() const { return impl_->GetBool("HL7/SaveIncomingMessage", false); }

// SMTP.
std::string TSettings::GetSMTPServer() const { return impl_->GetText("SMTP/Server", ""); }
void TSettings::SetSMTPServer(const std::string& value) { impl_->SetText("SMTP/Server", value); }
std::string TSettings::GetSMTPPort() const { return impl_->GetText("SMTP/Port", "25"); }
void TSettings::SetSMTPPort(const std::string& value) { impl_->SetText("SMTP/Port", value); }
std::string TSettings::GetSMTPUsername() const { return impl_->GetText("SMTP/Username", ""); }
void TSettings::SetSMTPUsername(const std::string& value) { impl_->SetText("SMTP/Username", value); }
std::string TSettings::GetSMTPPassword() const { return impl_->GetText("SMTP/Password", ""); }
void TSettings::SetSMTPPassword(const std::string& value) { impl_->SetText("SMTP/Password", value); }
std::string TSettings::GetSMTPConnectionSecurity() const {
  return impl_->GetText("SMTP/ConnectionSecurity", "None");
}
void TSettings::SetSMTPConnectionSecurity(const std::string& value) {
  impl_->SetText("SMTP/ConnectionSecurity", value);
}
std::string TSettings::GetSMTPMailFrom() const { return impl_->GetText("SMTP/MailFrom", ""); }
void TSettings::SetSMTPMailFrom(const std::string& value) { impl_->SetText("SMTP/MailFrom", value); }
std::string TSettings::GetSMTPMailTo() const { return impl_->GetText("SMTP/MailTo", ""); }
void TSettings::SetSMTPMailTo(const std::string& value) { impl_->SetText("SMTP/MailTo", value); }
std::string TSettings::GetSMTPSubject() const { return impl_->GetText("SMTP/Subject", "Error Message"); }
void TSettings::SetSMTPSubject(const std::string& value) { impl_->SetText("SMTP/Subject", value); }
// On unless the file says otherwise; the other switches in this store default to off.
bool TSettings::GetSMTPOnError() const { return impl_->GetBool("SMTP/OnError", true); }
void TSettings::SetSMTPOnError(bool value) { impl_->SetBool("SMTP/OnError", value); }

// Storage.
std::string TSettings::GetStorageFilePath() const { return impl_->GetText("Storage/File/Path", ""); }
// Like the other floating-point setting, -1 stands for missing or unreadable.
double TSettings::GetStorageMoveToSecondary() const { return impl_->GetFloat("Storage/MoveToSecondary"); }
void TSettings::SetStorageMoveToSecondary(double value) { impl_->SetFloat("Storage/MoveToSecondary", value); }
// Unlike GetTuningMilliseconds, the backlog getters return a stored 0 or negative number as it is.
int TSettings::GetStorageBacklogObjects() const { return impl_->GetInt("Storage/Backlog/Objects", 5000); }
int TSettings::GetStorageBacklogMB() const { return impl_->GetInt("Storage/Backlog/MB", 4096); }
int TSettings::GetStorageBacklogSeconds() const { return impl_->GetInt("Storage/Backlog/Seconds", 300); }

// Web.
std::string TSettings::GetWebLoginLayout() const {
  return impl_->GetText("Web/LoginLayout", "layouts/default/");
}
void TSettings::SetWebLoginLayout(const std::string& value) { impl_->SetText("Web/LoginLayout", value); }
int TSettings::GetWebSessionTimeoutDelta() const { return impl_->GetInt("Web/SessionTimeoutDelta", 60); }
void TSettings::SetWebSessionTimeoutDelta(int value) { impl_->SetInt("Web/SessionTimeoutDelta", value); }

// Web instance n.
std::string TSettings::GetWebServerBind(int n) const {
  return impl_->GetText(InstancePath("Web", n, "Bind"), "0.0.0.0");
}
void TSettings::SetWebServerBind(int n, const std::string& value) {
  impl_->SetText(InstancePath("Web", n, "Bind"), value);
}
std::string TSettings::GetWebServerPort(int n) const {
  // The same port that DeleteWebServer writes for an instance without one; the two have to stay
  // equal.
  return impl_->GetText(InstancePath("Web", n, "Port"), "80");
}
void TSettings::SetWebServerPort(int n, const std::string& value) {
  impl_->SetText(InstancePath("Web", n, "Port"), value);
}
bool TSettings::GetWebServerSSLEngine(int n) const {
  return impl_->GetBool(InstancePath("Web", n, "SSLEngine"), false);
}
void TSettings::SetWebServerSSLEngine(int n, bool value) {
  impl_->SetBool(InstancePath("Web", n, "SSLEngine"), value);
}
std::string TSettings::GetWebServerSSLCertificateFile(int n) const {
  return impl_->GetText(InstancePath("Web", n, "SSLCertificateFile"), "");
}
void TSettings::SetWebServerSSLCertificateFile(int n, const std::string& value) {
  impl_->SetText(InstancePath("Web", n, "SSLCertificateFile"), value);
}
std::string TSettings::GetWebServerSSLCertificateKeyFile(int n) const {
  return impl_->GetText(InstancePath("Web", n, "SSLCertificateKeyFile"), "");
}
void TSettings::SetWebServerSSLCertificateKeyFile(int n, const std::string& value) {
  impl_->SetText(InstancePath("Web", n, "SSLCertificateKeyFile"), value);
}

// Instances.
int TSettings::GetWebServerCount() const {
  // Count expects the lock held. Taking it once around the scan keeps another thread from changing
  // instances halfway through the count.
  std::scoped_lock lock(impl_->mutex);
  return impl_->Count("Web");
}
int TSettings::GetDicomServerCount() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->Count("Dicom");
}
// Finds the instances that are configured but that the count leaves out: a Server1 with a Port and
// no Bind, or an empty one, is listed as "Server1". An element without attributes is passed over.
// Names come in number order.
std::vector<std::string> TSettings::GetDicomServersWithoutBind() const {
  std::scoped_lock lock(impl_->mutex);
  std::vector<std::string> names;
  pugi::xml_node parent = impl_->Root().child("Dicom");
  for (int n = 0; n < kMaxInstances; ++n) {
    const std::string name = "Server" + std::to_string(n);
    pugi::xml_node element = parent.child(name.c_str());
    if (element && element.first_attribute() && impl_->Text(InstancePath("Dicom", n, "Bind"), "").empty())
      names.push_back(name);
  }
  return names;
}
// The shift and the removal run under one lock, so other threads don't see a half-moved list. The
// change stays in memory until the next save.
void TSettings::DeleteWebServer(int n) {
  std::scoped_lock lock(impl_->mutex);
  impl_->Delete("Web", n, "80");
}
void TSettings::DeleteDicomServer(int n) {
  std::scoped_lock lock(impl_->mutex);
  impl_->Delete("Dicom", n, "104");
}

// --- Free functions ---------------------------------------------------------------

std::string DefaultConfigFileName() {
  // The parts are joined without a separator, so the folder text has to end in a slash itself.
  return platform::ProgramAppDataDir() + platform::ExecutableBaseName() + ".cfg";
}

// Ends in a slash, so a file name can be appended directly.
std::string GetAppDataCertsDir() { return platform::ProgramAppDataDir() + "certs/"; }

std::string GetExeCertsDir() { return platform::ExecutableDir() + "certs/"; }

// Prefers the second parameter, then server.cfg if it exists, then server_win.conf without testing
// for it. The parameter isn't tested either, so a wrong path shows up as an empty store once it is
// bound. `exeDir` must end in a slash.
std::string ChooseConfigFile(const std::vector<std::string>& params, const std::string& exeDir) {
  if (params.size() >= 2) return params[1];
  std::string serverCfg = exeDir + "server.cfg";
  if (platform::FileExists(serverCfg)) return serverCfg;
  return exeDir + "server_win.conf";
}

std::string ChooseConfigFile(const std::vector<std::string>& params) {
  return ChooseConfigFile(params, platform::ExecutableDir());
}

namespace {
// Null until one of the CreateGlobalSettings functions has run, and again after
// DestroyGlobalSettings. No lock guards the pointer, so creating and destroying must not overlap
// with calls of Settings().
std::unique_ptr<TSettings> globalSettings;
}  // namespace

// Raises instead of creating a store on demand, so use before start-up shows at once. The
// reference ends with the store: don't keep it past a new CreateGlobalSettings or
// DestroyGlobalSettings.
TSettings& Settings() {
  if (!globalSettings) throw std::logic_error("The configuration store does not exist yet");
  return *globalSettings;
}

// On a second call the new store is built first and the old one is destroyed after it, its
// destructor then writing what was pending.
void CreateGlobalSettings() { globalSettings = std::make_unique<TSettings>(); }

// A file that can't be loaded raises before the assignment, so an existing global store stays in
// use.
void CreateGlobalSettings(const std::string& fileName) {
  globalSettings = std::make_unique<TSettings>(fileName);
}

// Destroying the store saves its pending changes, but the destructor swallows a failure. Call
// Save() beforehand where an error has to be noticed.
void DestroyGlobalSettings() { globalSettings.reset(); }
