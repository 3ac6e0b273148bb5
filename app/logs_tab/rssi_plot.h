#pragma once
// The part of the RSSI chart that Qt Charts draws. Qt Charts (with Qt OpenGL under it) is loaded
// by the first chart made, from a module of its own, not by every start of the window: the
// module defines RSSI_PLOT_FACTORY, and only this interface crosses into it.
#include <QList>
#include <QPointF>

#include <functional>

class QLineSeries;
class QWidget;

namespace tandrel::app {

class RssiPlot {
  public:
    virtual ~RssiPlot() = default;
    // The chart's view, a child of the parent the plot was made for (which deletes it).
    virtual QWidget* view() = 0;
    virtual QLineSeries* series() = 0;
    // Replaces the points; `marked` draws a marker on each. The axes span the ranges given.
    virtual void show_points(const QList<QPointF>& points, bool marked, double x_max, double y_min,
                             double y_max) = 0;
    // Called with the point under the pointer (true) and when it leaves it (false).
    virtual void on_hover(std::function<void(const QPointF& point, bool state)> hovered) = 0;
};

// extern "C" RssiPlot* RSSI_PLOT_FACTORY(QWidget* parent): the module's one entry point.
using RssiPlotFactory = RssiPlot* (*)(QWidget* parent);
inline constexpr const char* RSSI_PLOT_FACTORY = "tandrel_make_rssi_plot";

}  // namespace tandrel::app
