// The page's codec. The CRC-32 is plain code. Compression and SHA-256 are the
// browser's (CompressionStream, DecompressionStream, crypto.subtle), which
// answer asynchronously: the page's script runs them around the calls that
// need them and hands the results in (web-main.cpp passes a snapshot's RAM
// stream and the image's digest to the snapshot code). Nothing the page runs
// reaches the three below, which give nothing: it makes no recordings, and
// its snapshots always come with their stream and digest.
#include "plain-codec.h"
#include "snapshot-codec.h"

std::string codec_compress(std::string_view) { return {}; }

CodecInflated codec_uncompress(std::string_view, char *, size_t) { return {CodecInflate::DAMAGED, 0, 0}; }

uint32_t codec_crc32(std::string_view bytes) { return plain_codec::crc32(bytes); }

std::unique_ptr<CodecSha256> codec_sha256() { return nullptr; }
