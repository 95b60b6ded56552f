/*
 * Draws two charts as inline SVG text for the panel's pages: the players of both teams over the
 * last 24 hours, and the kills of the latest finished maps. Each function first finds the largest
 * value to scale by, then appends background, labels and shapes to one string in painting order,
 * so later parts lie on top. They only read the given state and keep nothing between calls. Names
 * of teams and maps pass through Html before they enter the markup.
 */
#include "charts.h"

#include <algorithm>
#include <cstdio>

#include "html_text.h"

namespace brox::web {

namespace {

constexpr int kWidth = 720;
constexpr int kLeft = 40, kRight = 16, kTop = 16, kBottom = 28;
const char* kTeamColour[2] = {"#c0392b", "#d4a017"};  // Nod red, GDI gold

std::string Num(double v) {
  char t[32];
  std::snprintf(t, sizeof t, "%.1f", v);
  return t;
}

}  // namespace

std::string PlayersChart(const ServerState& state, int64_t now) {
  const int height = 220;
  const int64_t start = now - 24 * 3600;
  // Starting at 4 keeps the scale from dividing by zero and gives the five grid lines different
  // whole numbers even when nobody played.
  int top = 4;
  for (const auto& s : state.playerHistory)
    if (s.time >= start) top = std::max({top, s.team[0], s.team[1]});
  // The margins leave a plot 720 - 40 - 16 = 664 wide and 220 - 16 - 28 = 176 high.
  const double plotW = kWidth - kLeft - kRight, plotH = height - kTop - kBottom;
  // The start of the day falls on 40, twelve hours ago on 372 and now on 704.
  auto x = [&](int64_t t) {
    return kLeft + plotW * static_cast<double>(t - start) / (24 * 3600.0);
  };
  // SVG counts y downwards, so 0 players lie at 192 and top players at 16. plotH is a double, so
  // the division keeps its fraction.
  auto y = [&](int v) { return kTop + plotH - plotH * v / top; };

  std::string svg =
      "<svg class=\"chart\" role=\"img\" aria-label=\"Players in the game over the "
      "last day\" viewBox=\"0 0 " +
      std::to_string(kWidth) + " " + std::to_string(height) + "\" width=\"" +
      std::to_string(kWidth) + "\" height=\"" + std::to_string(height) +
      "\" xmlns=\"http://www.w3.org/2000/svg\">";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
         std::to_string(height) + "\" fill=\"#fafafa\"/>";
  // Horizontal grid with the player counts.
  for (int k = 0; k <= 4; ++k) {
    // Whole division rounds down: a top of 10 gives 0, 2, 5, 7 and 10. The line is drawn at the
    // rounded number, so it matches its label.
    int v = top * k / 4;
    std::string yy = Num(y(v));
    svg += "<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" + std::to_string(kWidth - kRight) +
           "\" y1=\"" + yy + "\" y2=\"" + yy + "\" stroke=\"#ddd\"/>";
    // The extra 4 lowers the text's baseline so that the number sits centred on its line.
    svg += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + Num(y(v) + 4) +
           "\" text-anchor=\"end\" font-size=\"11\" fill=\"#555\">" + std::to_string(v) + "</text>";
  }
  // Hours before now on the time axis.
  for (int h = 24; h >= 0; h -= 6) {
    std::string xx = Num(x(now - h * 3600));
    svg += "<text x=\"" + xx + "\" y=\"" + std::to_string(height - 8) +
           "\" text-anchor=\"middle\" font-size=\"11\" fill=\"#555\">" +
           (h ? "-" + std::to_string(h) + "h" : std::string("now")) + "</text>";
  }
  for (int team = 0; team < 2; ++team) {
    std::string points;
    int shown = 0;
    for (const auto& s : state.playerHistory) {
      // Samples outside the day would be drawn beyond the plot's edges.
      if (s.time < start || s.time > now) continue;
      points += Num(x(s.time)) + "," + Num(y(s.team[team])) + " ";
      ++shown;
    }
    // A polyline with a single point draws nothing, so a lone sample gets a second point at the
    // right edge.
    if (shown == 1) points += Num(x(now)) + "," + Num(y(state.playerHistory.back().team[team]));
    if (shown)
      svg += "<polyline class=\"team" + std::to_string(team) + "\" fill=\"none\" stroke=\"" +
             kTeamColour[team] + "\" stroke-width=\"2\" points=\"" + points + "\"/>";
    std::string name =
        state.teams[team].name.empty() ? (team ? "GDI" : "Nod") : state.teams[team].name;
    svg += "<text x=\"" + std::to_string(kLeft + 8 + team * 90) + "\" y=\"" +
           std::to_string(kTop + 12) + "\" font-size=\"12\" fill=\"" + kTeamColour[team] + "\">" +
           Html(name) + "</text>";
  }
  if (state.playerHistory.empty())
    svg += "<text x=\"" + std::to_string(kWidth / 2) + "\" y=\"" + std::to_string(height / 2) +
           "\" text-anchor=\"middle\" fill=\"#888\">No samples yet</text>";
  return svg + "</svg>";
}

std::string KillsPerMapChart(const ServerState& state) {
  constexpr size_t kShown = 20;
  constexpr int kBar = 22, kLabel = 200;
  // Only the last 20 maps are drawn: with 25 in the history, first is 5. The comparison comes
  // before the subtraction because size_t would wrap below zero.
  size_t first = state.mapHistory.size() > kShown ? state.mapHistory.size() - kShown : 0;
  size_t n = state.mapHistory.size() - first;
  // An empty history still gets one row, which makes room for the note at the end.
  int height = kTop + kBottom + static_cast<int>(std::max<size_t>(n, 1)) * kBar;
  // Starting at 1 avoids a division by zero when no map had a kill.
  int most = 1;
  for (size_t i = first; i < state.mapHistory.size(); ++i)
    most = std::max(most, state.mapHistory[i].kills);
  std::string svg =
      "<svg class=\"chart\" role=\"img\" aria-label=\"Kills per map\" viewBox=\"0 "
      "0 " +
      std::to_string(kWidth) + " " + std::to_string(height) + "\" width=\"" +
      std::to_string(kWidth) + "\" height=\"" + std::to_string(height) +
      "\" xmlns=\"http://www.w3.org/2000/svg\">";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
         std::to_string(height) + "\" fill=\"#fafafa\"/>";
  // The 50 keeps room for the number to the right of the longest bar, which is 720 - 200 - 16 - 50
  // = 454 wide. A map with half the most kills gets 227.
  const double barW = kWidth - kLabel - kRight - 50;
  for (size_t i = 0; i < n; ++i) {
    const auto& m = state.mapHistory[first + i];
    int yy = kTop + static_cast<int>(i) * kBar;
    double w = barW * m.kills / most;
    svg += "<text x=\"" + std::to_string(kLabel - 8) + "\" y=\"" + std::to_string(yy + 15) +
           "\" text-anchor=\"end\" font-size=\"12\" fill=\"#333\">" + Html(m.map) + "</text>";
    // A bar is at least 1 wide, so a map without kills still shows. It is 16 high in a row of 22,
    // with 3 free above and below.
    svg += "<rect class=\"bar\" x=\"" + std::to_string(kLabel) + "\" y=\"" +
           std::to_string(yy + 3) + "\" width=\"" + Num(std::max(w, 1.0)) + "\" height=\"" +
           std::to_string(kBar - 6) + "\" fill=\"#2e86c1\"/>";
    // The number follows the width as drawn, including that minimum, and starts 6 after the bar's
    // end.
    svg += "<text x=\"" + Num(kLabel + std::max(w, 1.0) + 6) + "\" y=\"" + std::to_string(yy + 15) +
           "\" font-size=\"12\" fill=\"#333\">" + std::to_string(m.kills) + "</text>";
  }
  if (n == 0)
    svg += "<text x=\"" + std::to_string(kWidth / 2) + "\" y=\"" + std::to_string(kTop + 16) +
           "\" text-anchor=\"middle\" fill=\"#888\">No finished maps yet</text>";
  return svg + "</svg>";
}

}  // namespace brox::web
