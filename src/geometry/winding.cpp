#include "geometry/winding.hpp"

#include <array>
#include <cmath>

namespace quorvex::geometry {

namespace {

// Error-free transformations: the rounded result and the exact rest.
struct Pair {
    double hi;
    double lo;
};

Pair two_sum(double a, double b) {
    double s = a + b;
    double bv = s - a;
    double av = s - bv;
    return {s, (a - av) + (b - bv)};
}

Pair two_product(double a, double b) {
    double p = a * b;
    return {p, std::fma(a, b, -p)};
}

// The sign of the exact sum of the terms, kept as a non-overlapping expansion
// (components in increasing magnitude; the last non-zero one carries the sign).
template <std::size_t N>
int exact_sum_sign(const std::array<double, N>& terms) {
    std::array<double, N> expansion{};
    std::size_t length = 0;
    for (double term : terms) {
        double q = term;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < length; ++i) {
            Pair s = two_sum(q, expansion[i]);
            q = s.hi;
            if (s.lo != 0) expansion[kept++] = s.lo;
        }
        if (q != 0) expansion[kept++] = q;
        length = kept;
    }
    if (length == 0) return 0;
    double top = expansion[length - 1];
    return (top > 0) - (top < 0);
}

}  // namespace

int orientation_sign(PlanePoint a, PlanePoint b, PlanePoint p) {
    // Fast path with a proven error bound (Shewchuk's first stage): most
    // points are far from the line and are settled here.
    const double left = (a.x - p.x) * (b.y - p.y);
    const double right = (a.y - p.y) * (b.x - p.x);
    const double det = left - right;
    double sum;
    if (left > 0) {
        if (right <= 0) return (det > 0) - (det < 0);
        sum = left + right;
    } else if (left < 0) {
        if (right >= 0) return (det > 0) - (det < 0);
        sum = -left - right;
    } else {
        return (det > 0) - (det < 0);
    }
    constexpr double epsilon = 0x1p-53;
    constexpr double bound = (3.0 + 16.0 * epsilon) * epsilon;
    if (det >= bound * sum || -det >= bound * sum) return (det > 0) - (det < 0);
    // Products past the range of doubles have no exact expansion.
    if (!std::isfinite(det)) return 0;

    // Close to the line: the determinant expanded into six products, each
    // split exactly into two doubles, and summed without rounding.
    //   (b.x - a.x)(p.y - a.y) - (b.y - a.y)(p.x - a.x)
    //   = b.x p.y - b.x a.y - a.x p.y - b.y p.x + b.y a.x + a.y p.x
    const Pair products[6] = {two_product(b.x, p.y),  two_product(-b.x, a.y), two_product(-a.x, p.y),
                              two_product(-b.y, p.x), two_product(b.y, a.x),  two_product(a.y, p.x)};
    std::array<double, 12> terms{};
    for (std::size_t i = 0; i < 6; ++i) {
        terms[2 * i] = products[i].lo;
        terms[2 * i + 1] = products[i].hi;
    }
    return exact_sum_sign(terms);
}

}  // namespace quorvex::geometry
