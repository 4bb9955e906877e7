/*
 * Supplies the snapshot code's compression, checksum and hash from plain-codec; calls pass
 * straight through, apart from the translated inflate status and the small class that keeps a
 * running hash.
 */
#include "plain-codec.h"
#include "snapshot-codec.h"

std::string codec_compress(std::string_view raw) { return plain_codec::deflate(raw); }

CodecInflated codec_uncompress(std::string_view packed, char *out, size_t size) {
  plain_codec::Inflated r = plain_codec::inflate(packed, out, size);
  // A status that is neither DONE nor FULL becomes DAMAGED, so callers have three outcomes to
  // handle.
  CodecInflate status = r.status == plain_codec::InflateStatus::DONE   ? CodecInflate::DONE
                        : r.status == plain_codec::InflateStatus::FULL ? CodecInflate::FULL
                                                                       : CodecInflate::DAMAGED;
  return {status, r.got, r.used};
}

uint32_t codec_crc32(std::string_view bytes) { return plain_codec::crc32(bytes); }

namespace {

class PlainSha256 final : public CodecSha256 {
 public:
  void update(const void *data, size_t n) override { sha_.update(data, n); }
  std::array<uint8_t, 32> finish() override { return sha_.finish(); }

 private:
  plain_codec::Sha256 sha_;
};

}  // namespace

std::unique_ptr<CodecSha256> codec_sha256() { return std::make_unique<PlainSha256>(); }
