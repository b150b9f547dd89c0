// Feeds arbitrary bytes to the frame decoder in uneven pieces and checks that
// every event keeps to the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "helper/protocol/constants.h"
#include "helper/protocol/frame.h"
#include "helper/protocol/messages.h"
#include "helper/protocol/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  qv::helper::FrameDecoder decoder(64);
  std::span<const uint8_t> rest(data, size);
  // The first input byte fixes the chunk size at 1 to 17 bytes. For example, data[0]=20 gives
  // 20%17+1=4.
  std::size_t piece = size > 0 ? (data[0] % 17) + 1 : 1;
  while (!rest.empty()) {
    std::size_t n = std::min(piece, rest.size());
    std::span<const uint8_t> chunk = rest.first(n);
    while (!chunk.empty()) {
      std::size_t used = 0;
      auto event = decoder.feed(chunk, used);
      if (used > chunk.size()) std::abort();
      chunk = chunk.subspan(used);
      if (event == qv::helper::FrameDecoder::Event::Frame) {
        // The decoder was built with a 64-byte limit, so any larger delivered body means the limit
        // was ignored.
        if (decoder.body().size() > 64) std::abort();
        (void)qv::helper::is_valid_utf8(decoder.body());
        (void)qv::helper::decode_reply(decoder.body());
      }
      if (event == qv::helper::FrameDecoder::Event::Fatal) return 0;
      // After NeedMore, the outer loop advances past the whole chunk, whatever `used` was.
      if (event == qv::helper::FrameDecoder::Event::NeedMore) break;
    }
    rest = rest.subspan(n);
  }
  return 0;
}
