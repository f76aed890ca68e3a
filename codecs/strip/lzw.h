// LZW coding of TIFF strips (Compression 5): codes packed most significant bit
// first, 9 to 12 bits with early change, each strip an independent stream that
// starts with Clear and ends with End-of-Information.
//
// Both coders are row driven and keep their per-strip state behind the caller's
// void* (null before the first call of a strip). The types are declared with the
// parameter record so that a record can carry other coders.
#pragma once

#include <cstdint>

#include "io/params.h"
#include "io/stream.h"

namespace quire {

// Returns the next LineSize decoded bytes of the strip, valid until the next
// call with the same state. The first call (*Id null) creates the state from
// CompBuf/CompSize, which must stay readable until the strip's final call
// (and be non-null even for an empty strip: null marks the final call); no
// read goes beyond CompSize bytes. Bytes of a row the stream cannot fill (it
// ends, or hits End-of-Information) are zero. Returns null when the stream is
// corrupt or memory runs out; the caller must still make the final call
// (CompBuf null), which frees *Id, sets it to null and returns null.
std::uint8_t* TIFFLZWDecompress(const std::uint8_t* CompBuf, std::int64_t CompSize,
                                std::int32_t LineSize, void** Id, std::int32_t FillOrder);

// True when the row the built-in decompressor returned last with this state was cut
// short by the end of the stream (End-of-Information or the end of the data) and
// zero-filled: the strip holds fewer rows than asked of it.
bool TIFFLZWRowWasShort(const void* Id);

// Appends one row to the strip's code stream (the first call, *id null, writes
// the Clear code). indata null ends the stream: the pending prefix and
// End-of-Information are written, padded to a byte, and *id is freed and set to
// null (with no strip open it does nothing). Output leaves in large blocks
// through CheckedWrite: a short write sets *aborting and nothing more is written
// for this strip. The final call must follow an abort too (to free the state);
// while *aborting is set it writes nothing.
void TIFFLZWCompress(const std::uint8_t* indata, std::int32_t inputlen, TStream* outstream,
                     void** id, bool* aborting);

}  // namespace quire
