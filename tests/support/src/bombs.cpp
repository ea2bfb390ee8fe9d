/*
 * Builds compressed bodies that decode to a requested number of zero bytes, in Brotli and in gzip
 * form. Both encoders are fed the same one-mebibyte block of zeros again and again, so memory
 * holds only that block, the encoder state and the compressed output, never the decoded size. Only
 * the last piece carries the finishing flag. A failure to set up either encoder throws
 * std::runtime_error.
 */
#include "nimbrel/test/bombs.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace nimbrel::test {
namespace {

// Zeros are fed a piece at a time, so that the decoded size never has to fit in memory.
constexpr std::size_t kPiece = 1 << 20;

}  // namespace

std::string brotli_bomb(std::uint64_t decoded_size) {
  BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (encoder == nullptr) throw std::runtime_error("brotli bomb: no encoder");
  BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, 5);
  const std::vector<std::uint8_t> zeros(kPiece, 0);
  std::string out;
  std::uint64_t left = decoded_size;
  for (;;) {
    // The piece is the smaller of what is left and kPiece: 2.5 MiB goes in as 1 MiB, 1 MiB and 0.5
    // MiB, the last with FINISH. A decoded_size of 0 gives one empty piece that finishes the
    // stream at once.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
    left -= piece;
    const BrotliEncoderOperation operation =
        left == 0 ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    std::size_t available_in = piece;
    const std::uint8_t* next_in = zeros.data();
    // Zero available_out with null output lets the encoder keep its own buffer, which
    // BrotliEncoderTakeOutput drains. The loop repeats until the input is used up and no output is
    // pending, and on the last piece until the stream is finished.
    do {
      std::size_t available_out = 0;
      if (!BrotliEncoderCompressStream(encoder, operation, &available_in, &next_in, &available_out,
                                       nullptr, nullptr)) {
        BrotliEncoderDestroyInstance(encoder);
        throw std::runtime_error("brotli bomb: encoder failed");
      }
      std::size_t size = 0;
      const std::uint8_t* output = BrotliEncoderTakeOutput(encoder, &size);
      out.append(reinterpret_cast<const char*>(output), size);
    } while (available_in > 0 || BrotliEncoderHasMoreOutput(encoder) ||
             (operation == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(encoder)));
    if (left == 0) break;
  }
  BrotliEncoderDestroyInstance(encoder);
  return out;
}

std::string gzip_bomb(std::uint64_t decoded_size) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("gzip bomb: no encoder");
  }
  std::vector<unsigned char> zeros(kPiece, 0);
  std::vector<unsigned char> buffer(1 << 16);
  std::string out;
  std::uint64_t left = decoded_size;
  int result = Z_OK;
  do {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
    left -= piece;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = zeros.data();
    stream.avail_in = static_cast<uInt>(piece);
    // Each round offers the 64 KiB buffer. A buffer filled to the end means deflate may hold more,
    // so the round repeats until some space is left over. The outer loop ends only when deflate
    // reports Z_STREAM_END after Z_FINISH.
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      result = deflate(&stream, flush);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (result != Z_STREAM_END);
  deflateEnd(&stream);
  return out;
}

}  // namespace nimbrel::test
