// Vectors files: headerless float32 rows, row i at bytes [4*dim*i, 4*dim*(i+1)). The ids naming
// the rows never live in the file; producers hand them over as a list (row i <-> id i).
// (Index::export_alive_vectors_to_file writes one from an index, decoding its stored rows.)
// Whatever form a segment stores its rows in, the rows going in and out are float32.
#pragma once

#include <cstdint>
#include <string>

namespace ghnsw {

// Bytes of one value, and of one row of `dim` values.
inline constexpr uint64_t kVectorValueBytes = 4;
inline constexpr uint64_t vectors_row_bytes(uint64_t dim) { return kVectorValueBytes * dim; }

// Appends the bytes of `src` to `dest` (created 0644 if missing), syncs dest and its directory.
// Throws std::runtime_error("append_vectors_to_file: ...") on open, read, write or sync failure.
void append_vectors_to_file(const std::string& dest, const std::string& src);

}  // namespace ghnsw
