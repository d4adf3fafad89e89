/*
 * Inflates raw deflate data from one stream into another under a size limit, and deflates whatever
 * is written to a stream into a target. Inflating is a single call that loops between an input and
 * an output block. Deflating is spread over calls: Write feeds zlib through Run, which passes the
 * output on block by block, and Finish must come last to push out what zlib still holds.
 */
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "dicom/data/detail/DicomIO.h"

namespace dicomio {

namespace {
constexpr std::size_t kInflateChunk = 65535;
constexpr std::size_t kDeflateOut = 65536;

[[noreturn]] void InflateError(const char* what) {
  throw EDicomDatasetException(std::string("Inflating failed: ") + what);
}
}  // namespace

void InflateRaw(TStream& source, TStream& target, std::int64_t limit) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) InflateError("no inflater");
  std::vector<std::uint8_t> in(kInflateChunk);
  std::vector<std::uint8_t> out(kInflateChunk);
  std::int64_t total = 0;
  int rc = Z_OK;
  bool needInput = true;
  try {
    while (rc != Z_STREAM_END) {
      // A call that filled the output may hold more without new input.
      if (z.avail_in == 0 && needInput) {
        std::size_t n = source.Read(in.data(), in.size());
        if (n == 0) InflateError("the data end early");
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      // Z_BUF_ERROR only means that no progress was possible, as when the last call filled the
      // output exactly and no input is left. Then produced is 0 and the next pass reads more.
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) InflateError(z.msg ? z.msg : "damaged data");
      std::size_t produced = out.size() - z.avail_out;
      needInput = z.avail_out != 0;
      total += static_cast<std::int64_t>(produced);
      // Checked before the write, so the target never gets more than limit bytes: with a limit of
      // 100,000 a first full block of 65,535 is written, and a second, making 131,070, raises.
      if (total > limit) InflateError("the data inflate beyond the limit");
      if (produced > 0) target.WriteBuffer(out.data(), produced);
    }
  } catch (...) {
    inflateEnd(&z);
    throw;
  }
  inflateEnd(&z);
}

// The zlib state points back at z, so z must keep its address; holding Impl on the heap ensures
// that.
struct TDeflateStream::Impl {
  explicit Impl(TStream& t) : target(t), out(kDeflateOut) {}
  TStream& target;
  z_stream z{};
  std::vector<std::uint8_t> out;
  bool finished = false;

  void Run(int flush) {
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw EDicomDatasetException("Deflating failed.");
      std::size_t produced = out.size() - z.avail_out;
      if (produced > 0) target.WriteBuffer(out.data(), produced);
      if (flush == Z_FINISH && rc == Z_STREAM_END) return;
    } while (z.avail_out == 0 || (flush == Z_FINISH));
  }
};

TDeflateStream::TDeflateStream(TStream& target) : impl_(std::make_unique<Impl>(target)) {
  if (deflateInit2(&impl_->z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw EDicomDatasetException("Deflating failed.");
  }
}

// Only frees the zlib state; without an earlier Finish the deflate stream stays unterminated.
TDeflateStream::~TDeflateStream() { deflateEnd(&impl_->z); }

std::size_t TDeflateStream::Read(void*, std::size_t) { return 0; }

std::size_t TDeflateStream::Write(const void* buffer, std::size_t count) {
  if (impl_->finished) throw EWriteError("Stream write error");
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  std::size_t left = count;
  while (left > 0) {
    // avail_in is narrower than size_t, so 2.5 GiB go in as pieces of 1, 1 and 0.5 GiB.
    std::size_t n = std::min<std::size_t>(left, 1u << 30);
    impl_->z.next_in = const_cast<std::uint8_t*>(p);
    impl_->z.avail_in = static_cast<uInt>(n);
    while (impl_->z.avail_in > 0) impl_->Run(Z_NO_FLUSH);
    p += n;
    left -= n;
  }
  written_ += static_cast<std::int64_t>(count);
  return count;
}

std::int64_t TDeflateStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  // Only position queries make sense on a compressor.
  if (offset == 0 && origin != TSeekOrigin::Beginning) return written_;
  throw EStreamError("Invalid stream position");
}

void TDeflateStream::SetSize(std::int64_t) { throw EStreamError("Invalid stream size"); }

void TDeflateStream::Finish() {
  if (impl_->finished) return;
  impl_->z.next_in = nullptr;
  impl_->z.avail_in = 0;
  impl_->Run(Z_FINISH);
  impl_->finished = true;
}

}  // namespace dicomio
