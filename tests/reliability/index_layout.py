"""Where each element of an index file lies: the Python twin of ghnsw::IndexLayout
(index/index_layout.h) over the header struct of index/index_file_header.h.

Every Python reader of index files (the test fixtures, the reliability harnesses) takes offsets
from here and nowhere else. All values are little-endian; offsets are bytes from the file start.
"""

import struct

MAGIC = b"GHNSWIDX"
VERSION = 1  # float32 rows under squared L2
VERSION_ROWS = 2  # other row forms or metrics: row_form, metric and their blocks in the header

# The 216-byte header at offset 0, in field order.
HEADER = struct.Struct("<8sIIQiIiiii17QBB6s3Q")
FIELDS = (
    "magic version dim n M max_m0 max_level entry_point extra_param ef_search "
    "l0_off l0_bytes l0_stride l0_nbr_off l0_vec_off levels_off upper_base_off up_deg_off "
    "up_nbr_off upper_total deleted_off deleted_bytes extid_offsets_off extid_data_off "
    "extid_data_bytes reserved_word deleted_count row_form metric reserved rerank_off "
    "quantiser_off reserved_tail"
).split()
assert HEADER.size == 216


def read_header(data):
    """The header fields at the start of `data` (bytes of an index file), by name."""
    return dict(zip(FIELDS, HEADER.unpack_from(data, 0)))


class IndexLayout:
    """Offsets of the elements of the file whose header is `h` (a dict from read_header)."""

    def __init__(self, h):
        self.h = h

    def record(self, v):
        """Node v's level-0 record."""
        return self.h["l0_off"] + v * self.h["l0_stride"]

    def neighbors(self, v):
        """Node v's level-0 list: a u32 count, then the slots."""
        return self.record(v) + self.h["l0_nbr_off"]

    def vector(self, v):
        """Node v's dim float32 values: in its record, or for rows stored as codes among the
        float32 rows kept for re-ranking."""
        if self.h["version"] == VERSION_ROWS and self.h["rerank_off"]:
            return self.h["rerank_off"] + 4 * self.h["dim"] * v
        return self.record(v) + self.h["l0_vec_off"]

    def level(self, v):
        return self.h["levels_off"] + 2 * v

    def upper_base(self, v):
        return self.h["upper_base_off"] + 4 * v

    def upper_degree(self, s):
        return self.h["up_deg_off"] + 2 * s

    def upper_list(self, s):
        return self.h["up_nbr_off"] + 4 * s * self.h["M"]

    def deleted(self, v):
        """Node v's deleted flag byte."""
        return self.h["deleted_off"] + v

    def id_offset(self, i):
        """Entry i of the u64 id offset table (n + 1 entries)."""
        return self.h["extid_offsets_off"] + 8 * i

    def id_bytes(self, at):
        """Byte `at` of the concatenated external ids."""
        return self.h["extid_data_off"] + at
