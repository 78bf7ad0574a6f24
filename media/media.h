// The decoder over FFmpeg: PCM in the output's format from a media source.
#pragma once

#include "base/error.h"
#include "base/types.h"

namespace media {

// Opens a decoder on `source`, reading and probing it through the decode
// glue. Blocks in the source's reads; call it on the task that will use the
// decoder. On success the decoder owns the source and closes it in Close; on
// failure the source stays open for the caller, and the error is the
// source's own when a read of it failed or was interrupted
// (errReadInterrupted), else FFmpeg's description of what stopped the open
// ("Invalid data found when processing input", "Stream not found",
// "Decoder not found", ...).
//
// The decoder's operations are called by one task at a time. Read gives a
// view into the decoder's buffer, valid until its next call; the end of the
// stream is errEndOfStream(), an interrupted source read errReadInterrupted()
// (reading may go on after the source's ClearInterrupt, at the next sample),
// a failed source read the source's failure.
base::Result<base::decoderPtr> openFFmpeg(base::mediaSourcePtr source);

}  // namespace media
