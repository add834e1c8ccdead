// Screenshots and golden comparisons of the window tests.
#include "settings/window/window_support.h"

#include <QPainter>
#include <algorithm>
#include <cstdlib>

namespace havrel::testing {

// Renders at a device pixel ratio of 1, so the picture has exactly the widget's size in pixels
// whatever the screen's scale.
QImage screenshot(QWidget* widget)
{
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1);
    // Filling with black first gives a fixed value to any pixel the widget leaves unpainted. The
    // RGB32 conversion at the end drops alpha, so only colour is compared.
    image.fill(Qt::black);
    widget->render(&image);
    return image.convertToFormat(QImage::Format_RGB32);
}

::testing::AssertionResult matchesGolden(const QImage& actual, const std::string& name, int tolerance, int allowed)
{
    // The golden file's path comes from the name: "general" becomes <test
    // data>/settings/general.png.
    const std::filesystem::path golden = std::filesystem::path(HAVREL_TEST_DATA_DIR) / "settings" / (name + ".png");
    const char* update = std::getenv("HAVREL_UPDATE_GOLDEN");
    // Only the exact value "1" rewrites the golden; any other value, or no variable at all,
    // compares instead. In rewrite mode a test fails only when the save fails.
    if (update && std::string(update) == "1") {
        std::filesystem::create_directories(golden.parent_path());
        if (!actual.save(QString::fromStdString(golden.string()), "PNG"))
            return ::testing::AssertionFailure() << "cannot write " << golden;
        return ::testing::AssertionSuccess();
    }
    QImage expected(QString::fromStdString(golden.string()));
    if (expected.isNull())
        return ::testing::AssertionFailure() << "no golden picture " << golden;
    // Converted so that both pictures share the RGB32 layout the scan-line loop reads as QRgb.
    expected = expected.convertToFormat(QImage::Format_RGB32);
    const std::filesystem::path artifacts = HAVREL_TEST_ARTIFACTS_DIR;
    // Saves the actual picture, and the diff when one is given, to the artifacts folder; it is
    // called only on a failure.
    auto keep = [&](const QImage& diff) {
        std::filesystem::create_directories(artifacts);
        actual.save(QString::fromStdString((artifacts / (name + ".actual.png")).string()), "PNG");
        if (!diff.isNull())
            diff.save(QString::fromStdString((artifacts / (name + ".diff.png")).string()), "PNG");
    };
    // Differing sizes fail before any scan line is read, because the loop indexes both pictures
    // with the actual picture's width and height.
    if (expected.size() != actual.size()) {
        keep(QImage());
        return ::testing::AssertionFailure() << name << ": size " << actual.width() << "x" << actual.height()
                                             << ", golden " << expected.width() << "x" << expected.height();
    }
    // The diff starts as a grey copy of the golden, back in RGB32, so pixels beyond the tolerance
    // that are painted red stand out against it.
    QImage diff = expected.convertToFormat(QImage::Format_Grayscale8).convertToFormat(QImage::Format_RGB32);
    int over = 0;
    int worst = 0;
    QPoint worstAt;
    for (int y = 0; y < actual.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
        const auto* e = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
        auto* d = reinterpret_cast<QRgb*>(diff.scanLine(y));
        for (int x = 0; x < actual.width(); ++x) {
            // A pixel's delta is its largest channel difference. Actual (10,200,30) against golden
            // (12,190,30) gives 10, which counts as beyond tolerance 5 but not tolerance 10.
            int delta = std::max({ std::abs(qRed(a[x]) - qRed(e[x])), std::abs(qGreen(a[x]) - qGreen(e[x])),
                std::abs(qBlue(a[x]) - qBlue(e[x])) });
            // Tracks the largest delta and its first position in row order, including deltas
            // within tolerance, for the failure message.
            if (delta > worst) {
                worst = delta;
                worstAt = QPoint(x, y);
            }
            if (delta > tolerance) {
                ++over;
                d[x] = qRgb(255, 0, 0);
            }
        }
    }
    // Exactly `allowed` pixels beyond the tolerance still pass.
    if (over > allowed) {
        keep(diff);
        return ::testing::AssertionFailure()
            << name << ": " << over << " pixels beyond " << tolerance << ", worst " << worst << " at " << worstAt.x()
            << "," << worstAt.y() << "; pictures in " << artifacts;
    }
    return ::testing::AssertionSuccess();
}

} // namespace havrel::testing
