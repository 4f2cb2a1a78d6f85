#include "optimizer/geo/ring.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace quorvex::optimizer::geo {

namespace {

// Error-free transformations (Knuth, Dekker): a + b = s + e and a * b = p + e
// exactly, as long as nothing overflows.
struct TwoSum {
    double sum;
    double error;
};

TwoSum two_sum(double a, double b) {
    const double s = a + b;
    const double bv = s - a;
    const double av = s - bv;
    return {s, (a - av) + (b - bv)};
}

TwoSum two_product(double a, double b) {
    const double p = a * b;
    return {p, std::fma(a, b, -p)};
}

// The exact sign of a sum of doubles: every term is added into a
// nonoverlapping expansion (Shewchuk's grow-expansion); the sign of such an
// expansion is the sign of its largest nonzero component.
template <std::size_t N>
int exact_sign(const std::array<double, N>& terms) {
    std::array<double, N> expansion{};
    std::size_t size = 0;
    for (double term : terms) {
        double q = term;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const TwoSum s = two_sum(q, expansion[i]);
            q = s.sum;
            if (s.error != 0) expansion[kept++] = s.error;
        }
        if (q != 0) expansion[kept++] = q;
        size = kept;
    }
    if (size == 0) return 0;
    return expansion[size - 1] > 0 ? 1 : -1;
}

}  // namespace

int orientation(const GeoPoint& a, const GeoPoint& b, const GeoPoint& p) {
    const double ax = a.x(), ay = a.y(), bx = b.x(), by = b.y(), px = p.x(), py = p.y();
    const double left = (bx - ax) * (py - ay);
    const double right = (by - ay) * (px - ax);
    const double det = left - right;
    // Shewchuk's bound for the rounded determinant: beyond it the sign is right.
    constexpr double eps = std::numeric_limits<double>::epsilon() / 2;
    constexpr double bound = (3.0 + 16.0 * eps) * eps;
    const double magnitude = std::fabs(left) + std::fabs(right);
    if (std::fabs(det) > bound * magnitude) return det > 0 ? 1 : -1;
    if (!std::isfinite(det)) return 0;
    // (bx - ax)(py - ay) - (by - ay)(px - ax), multiplied out: six products,
    // each split exactly into two doubles, summed exactly.
    const std::array<std::array<double, 2>, 6> products{{{bx, py}, {-bx, ay}, {-ax, py}, {-by, px}, {by, ax}, {ay, px}}};
    std::array<double, 12> terms{};
    for (std::size_t i = 0; i < products.size(); ++i) {
        const TwoSum product = two_product(products[i][0], products[i][1]);
        terms[2 * i] = product.sum;
        terms[2 * i + 1] = product.error;
    }
    return exact_sign(terms);
}

RingSide ring_side(const GeoPoint& p, std::span<const GeoPoint> ring) {
    if (ring.empty()) return RingSide::outside;
    const double px = p.x(), py = p.y();
    int winding = 0;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
        const GeoPoint& a = ring[i];
        const GeoPoint& b = ring[i + 1];
        // Only edges whose height range holds the point can hold it or cross its ray.
        if (py < std::min(a.y(), b.y()) || py > std::max(a.y(), b.y())) continue;
        const int turn = orientation(a, b, p);
        if (turn == 0 && px >= std::min(a.x(), b.x()) && px <= std::max(a.x(), b.x())) return RingSide::on;
        if (a.y() <= py) {
            if (b.y() > py && turn > 0) ++winding;
        } else if (b.y() <= py && turn < 0) {
            --winding;
        }
    }
    return winding != 0 ? RingSide::inside : RingSide::outside;
}

}  // namespace quorvex::optimizer::geo
