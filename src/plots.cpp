// Snapshot files: node positions with the density -rhoe (positive for electrons)
// in "edens<d>.data" and with the field ex in "field<d>.data", d being the last
// digit of the snapshot counter. Each file is replaced whole.
#include <string>

#include "numerics.hpp"
#include "stages.hpp"

namespace tarvo {

namespace {

void snapshot(Simulation& s, const char* stem, char cid, const GridArray& xgrid,
              const GridArray& value, float sign) {
  std::string name = stem;
  name += cid;
  name += ".data";
  TextFile& f = s.rt.snapshot;
  f.open(s.rt.path(name));
  for (std::int32_t j = 0; j <= s.grid.nx; ++j) f.record(xgrid[j], sign * value[j], 10, 5);
  f.close();
}

}  // namespace

void plots(Simulation& s) {
  GridArray xgrid(s.grid.rhoe.size());
  for (std::int32_t i = 0; i <= s.grid.nx; ++i) xgrid[i] = f32(i * static_cast<double>(s.grid.dx));
  // The last decimal digit, also of a counter that a caller set negative: the
  // name must stay a digit, never another character of a path.
  const auto digit = static_cast<std::uint32_t>(s.isnap) % 10U;
  const char cid = static_cast<char>('0' + digit);
  snapshot(s, "edens", cid, xgrid, s.grid.rhoe, -1.0F);
  snapshot(s, "field", cid, xgrid, s.grid.ex, 1.0F);
  s.isnap = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.isnap) + 1U);  // wraps
}

}  // namespace tarvo
