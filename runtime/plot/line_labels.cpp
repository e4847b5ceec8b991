#include "runtime/plot/line_labels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vmh::plot {

namespace {

// Markers counted on a grid of square bins over the area, as sums over
// rectangles of bins (a summed-area table): the markers under a box in four
// look-ups, however many there are.
class MarkerCounts {
 public:
  MarkerCounts(const PixelBox& area, const std::vector<Point>& markers) : area_(area) {
    if (markers.empty()) {
      sum_.assign(4, 0);
      return;
    }
    nx_ = std::max(1, static_cast<int>(std::ceil((area.x1 - area.x0) / kBin)));
    ny_ = std::max(1, static_cast<int>(std::ceil((area.y1 - area.y0) / kBin)));
    sum_.assign(static_cast<size_t>(nx_ + 1) * static_cast<size_t>(ny_ + 1), 0);
    for (const Point& m : markers) {
      if (!(m.x >= area.x0 && m.x <= area.x1 && m.y >= area.y0 && m.y <= area.y1)) continue;
      ++at(bin_x(m.x) + 1, bin_y(m.y) + 1);
    }
    for (int i = 1; i <= nx_; ++i)
      for (int j = 1; j <= ny_; ++j) at(i, j) += at(i - 1, j) + at(i, j - 1) - at(i - 1, j - 1);
  }
  // Markers whose bin meets the box.
  int under(const PixelBox& b) const {
    const int i0 = bin_x(b.x0), i1 = bin_x(b.x1), j0 = bin_y(b.y0), j1 = bin_y(b.y1);
    return at(i1 + 1, j1 + 1) - at(i0, j1 + 1) - at(i1 + 1, j0) + at(i0, j0);
  }

 private:
  // About a marker's width: counts of a bin's neighbourhood, not of exact
  // overlaps, are what a place is chosen by.
  static constexpr double kBin = 6;
  int bin_x(double x) const {
    return std::clamp(static_cast<int>((std::clamp(x, area_.x0, area_.x1) - area_.x0) / kBin), 0,
                      nx_ - 1);
  }
  int bin_y(double y) const {
    return std::clamp(static_cast<int>((std::clamp(y, area_.y0, area_.y1) - area_.y0) / kBin), 0,
                      ny_ - 1);
  }
  int& at(int i, int j) { return sum_[static_cast<size_t>(i) * static_cast<size_t>(ny_ + 1) + j]; }
  int at(int i, int j) const {
    return sum_[static_cast<size_t>(i) * static_cast<size_t>(ny_ + 1) + j];
  }
  PixelBox area_;
  int nx_ = 1, ny_ = 1;
  std::vector<int> sum_;
};

bool overlap(const PixelBox& a, const PixelBox& b, double gap) {
  return a.x0 < b.x1 + gap && b.x0 < a.x1 + gap && a.y0 < b.y1 + gap && b.y0 < a.y1 + gap;
}

}  // namespace

std::vector<LabelPlace> place_line_labels(const std::vector<LineLabel>& labels,
                                          const PixelBox& area,
                                          const std::function<bool(const Point&)>& shown,
                                          const std::vector<Point>& markers, double marker_r) {
  std::vector<LabelPlace> out(labels.size());
  if (!(area.x1 > area.x0) || !(area.y1 > area.y0)) return out;
  const MarkerCounts counts(area, markers);
  std::vector<PixelBox> taken;
  std::vector<double> arc;
  for (size_t l = 0; l < labels.size(); ++l) {
    const LineLabel& lab = labels[l];
    if (!lab.lines) continue;
    double best = 0;
    PixelBox best_box;
    for (const auto& line : *lab.lines) {
      if (line.size() < 2) continue;
      arc.assign(1, 0.0);
      for (size_t k = 1; k < line.size(); ++k) {
        // Steps of a few pixels: the plain root is as good as hypot's here.
        const double dx = line[k].x - line[k - 1].x, dy = line[k].y - line[k - 1].y;
        arc.push_back(arc.back() + std::sqrt(dx * dx + dy * dy));
      }
      const double len = arc.back();
      // A label needs a line well longer than itself.
      if (len < lab.w + 16) continue;
      const double step = std::max(8.0, len / 24);
      size_t k = 1;
      for (double s = lab.w / 2 + 4; s <= len - lab.w / 2 - 4; s += step) {
        while (k + 1 < arc.size() && arc[k] < s) ++k;
        const double seg = arc[k] - arc[k - 1];
        const double t = seg > 0 ? (s - arc[k - 1]) / seg : 0;
        const Point c{line[k - 1].x + t * (line[k].x - line[k - 1].x),
                      line[k - 1].y + t * (line[k].y - line[k - 1].y)};
        const PixelBox box{c.x - lab.w / 2, c.y - lab.h / 2, c.x + lab.w / 2, c.y + lab.h / 2};
        if (box.x0 < area.x0 + 1 || box.x1 > area.x1 - 1 || box.y0 < area.y0 + 1 ||
            box.y1 > area.y1 - 1)
          continue;
        bool clear = true;
        for (const PixelBox& other : taken) clear = clear && !overlap(box, other, 4);
        if (!clear) continue;
        if (!shown(c) || !shown({box.x0, box.y0}) || !shown({box.x1, box.y0}) ||
            !shown({box.x0, box.y1}) || !shown({box.x1, box.y1}))
          continue;
        const PixelBox reach{box.x0 - marker_r, box.y0 - marker_r, box.x1 + marker_r,
                             box.y1 + marker_r};
        // Markers first (each outweighs any place on the lines), then the
        // longest line and its middle.
        const double score =
            1e6 * counts.under(reach) - std::min(len, 2000.0) + std::fabs(s - len / 2) / len * 100;
        if (!out[l].placed || score < best) {
          out[l] = {true, c};
          best = score;
          best_box = box;
        }
      }
    }
    if (out[l].placed) taken.push_back(best_box);
  }
  return out;
}

}  // namespace vmh::plot
