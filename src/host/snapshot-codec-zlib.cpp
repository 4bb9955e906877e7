/*
 * Implements the snapshot codec with zlib for packing and the checksum, and with libcrypto's EVP
 * calls for the hash, whose context is initialized once, fed by update and closed by finish.
 */
#include <openssl/evp.h>
#include <zlib.h>

#include "snapshot-codec.h"

std::string codec_compress(std::string_view raw) {
  // compressBound gives the worst-case size; compress2 then sets len to the real length, and the
  // string is cut to it.
  uLongf len = compressBound(raw.size());
  std::string packed(len, '\0');
  compress2(reinterpret_cast<Bytef *>(packed.data()), &len, reinterpret_cast<const Bytef *>(raw.data()),
            raw.size(), Z_DEFAULT_COMPRESSION);
  packed.resize(len);
  return packed;
}

CodecInflated codec_uncompress(std::string_view packed, char *out, size_t size) {
  uLongf got = size;
  uLong used = packed.size();
  int z = uncompress2(reinterpret_cast<Bytef *>(out), &got, reinterpret_cast<const Bytef *>(packed.data()),
                      &used);
  // zlib gives Z_BUF_ERROR both for a full output and for a stream that ends early; got == size
  // tells the two apart.
  CodecInflate status = z == Z_OK                         ? CodecInflate::DONE
                        : z == Z_BUF_ERROR && got == size ? CodecInflate::FULL
                                                          : CodecInflate::DAMAGED;
  return {status, got, used};
}

uint32_t codec_crc32(std::string_view bytes) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef *>(bytes.data()), bytes.size()));
}

namespace {

class EvpSha256 final : public CodecSha256 {
 public:
  explicit EvpSha256(EVP_MD_CTX *ctx) : ctx_(ctx) {}
  ~EvpSha256() override { EVP_MD_CTX_free(ctx_); }
  void update(const void *data, size_t n) override { EVP_DigestUpdate(ctx_, data, n); }
  std::array<uint8_t, 32> finish() override {
    std::array<uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &len);
    return digest;
  }

 private:
  EVP_MD_CTX *ctx_;
};

}  // namespace

std::unique_ptr<CodecSha256> codec_sha256() {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    // The object owns ctx only once it is built, so a failed init frees it here.
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return std::make_unique<EvpSha256>(ctx);
}
