#pragma once
// What the X server redraws of a window: every drawing request that reaches
// it (the X Damage extension's raw rectangles). Which machine runs it and how
// busy it is changes how long a redraw takes, not how many there are or how
// many pixels they cover, so these counts compare runs on a busy machine.
//
//   WindowDamage damage(":7", {"0x1a00003"});
//   ... damage.collect();    // now and then: reads what arrived
//   damage.counts();         // redraws, rectangles, pixels; the most redrawn rectangles

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace qv::bench {

struct DamageRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator<(const DamageRect& other) const {
    return std::tie(x, y, width, height) < std::tie(other.x, other.y, other.width, other.height);
  }
};

struct DamageCounts {
  // Redraws: bursts of drawing requests at least a few milliseconds apart (one
  // frame of the application arrives as one or a few requests at once).
  std::uint64_t redraws = 0;
  std::uint64_t rectangles = 0;
  std::uint64_t pixels = 0;
  std::map<DamageRect, std::uint64_t> by_rect;  // how often each rectangle was redrawn
};

class WindowDamage {
 public:
  // Watches the windows (ids as xdotool prints them) on `display`; without the
  // extension or the display it counts nothing and says so in error().
  WindowDamage(const std::string& display, const std::vector<std::string>& windows);
  ~WindowDamage();
  WindowDamage(const WindowDamage&) = delete;
  WindowDamage& operator=(const WindowDamage&) = delete;

  // Takes in what the server reported since the last call.
  void collect();
  // Everything from the start, or since reset().
  const DamageCounts& counts() const { return counts_; }
  void reset() { counts_ = {}; }
  const std::string& error() const { return error_; }

 private:
  void* display_ = nullptr;  // Display*
  int event_base_ = 0;
  std::vector<unsigned long> damages_;
  unsigned long last_time_ = 0;
  bool any_ = false;
  DamageCounts counts_;
  std::string error_;
};

// The `count` rectangles redrawn most often, as "WxH+X+Y ×N".
std::string most_redrawn(const DamageCounts& counts, std::size_t count);

}  // namespace qv::bench
