// Exact any-angle shortest paths on a navigation mesh (Polyanya: Cui, Harabor
// and Grastien, "Compromise-free Pathfinding on a Navigation Mesh", IJCAI 2017).
//
// A search node is a root (the start, or a mesh vertex where the path turns),
// an interval of a triangle edge every point of which the root sees, and the
// triangle beyond that edge. Expanding a node projects the root's view through
// the interval across the triangle: the part of the far edges it sees keeps the
// root; the parts it cannot see are reached by turning at an interval end that
// is a vertex touching an obstacle. A root whose own triangle fan is entered
// along one of its edges ("collinear" node) sees the whole triangle. Nodes are
// ordered by g + h, h being the length of the shortest way from the root
// through the interval to the goal, so the first goal node taken out is optimal.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "locator/navmesh.hpp"

namespace quorvex::locator {
namespace {

struct Vec {
    double x = 0;
    double y = 0;
};

inline double distance(Vec a, Vec b) { return std::hypot(b.x - a.x, b.y - a.y); }

inline bool same(Vec a, Vec b) { return a.x == b.x && a.y == b.y; }

// Side of c relative to the line a -> b: 1 left, -1 right, 0 on it (within a
// relative angle of 1e-12, which absorbs the rounding of computed interval ends).
inline int side(Vec a, Vec b, Vec c) {
    double abx = b.x - a.x, aby = b.y - a.y;
    double acx = c.x - a.x, acy = c.y - a.y;
    double cross = abx * acy - aby * acx;
    double scale = (abx * abx + aby * aby) * (acx * acx + acy * acy);
    if (cross * cross <= 1e-24 * scale) return 0;
    return cross > 0 ? 1 : -1;
}

struct Node {
    std::int32_t parent = -1;
    std::int32_t root = -1;  // vertex, or -1 for the start
    Vec left;
    Vec right;
    std::int32_t left_vertex = -1;  // the vertex `left` is exactly, or -1
    std::int32_t right_vertex = -1;
    std::int32_t triangle = -1;  // to expand
    std::int32_t entry = 0;      // edge of `triangle` that holds the interval
    bool collinear = false;
    bool goal = false;
    double g = 0;
    double f = 0;
};

struct Scratch {
    std::vector<Node> nodes;
    std::vector<std::pair<double, std::int32_t>> open;
    std::vector<double> best_g;
    std::vector<std::int32_t> touched;
    detail::PlacedPoint start;
    detail::PlacedPoint goal;
};

class Search {
public:
    Search(const NavMesh& mesh, Scratch& scratch)
        : mesh_(mesh), s_(scratch), tolerance_(1e-10 * std::max(mesh.extent, 1.0)) {
        s_.nodes.clear();
        s_.open.clear();
        if (s_.best_g.size() < mesh.vertices.size()) {
            s_.best_g.assign(mesh.vertices.size(), std::numeric_limits<double>::infinity());
        }
    }

    ~Search() {
        for (std::int32_t v : s_.touched) s_.best_g[v] = std::numeric_limits<double>::infinity();
        s_.touched.clear();
    }

    std::optional<MeshPath> run() {
        start_ = Vec{s_.start.x, s_.start.y};
        goal_ = Vec{s_.goal.x, s_.goal.y};
        for (std::uint32_t t : s_.start.triangles) {
            for (std::uint32_t g : s_.goal.triangles) {
                if (t == g) return MeshPath{static_cast<float>(distance(start_, goal_)), {point_of(goal_)}};
            }
        }
        for (std::uint32_t t : s_.start.triangles) {
            const NavMesh::Triangle& tri = mesh_.triangles[t];
            for (int e = 0; e < 3; ++e) {
                Vec a = vertex(tri.v[e]);
                Vec b = vertex(tri.v[(e + 1) % 3]);
                // The start lies in the triangle; on the line of an edge means on the edge.
                if (detail::orient(a.x, a.y, b.x, b.y, start_.x, start_.y) == 0) continue;
                push_across(-1, -1, 0.0, t, e, a, static_cast<std::int32_t>(tri.v[e]), b,
                            static_cast<std::int32_t>(tri.v[(e + 1) % 3]), false);
            }
        }
        while (!s_.open.empty()) {
            std::pop_heap(s_.open.begin(), s_.open.end(), std::greater<>());
            std::int32_t index = s_.open.back().second;
            s_.open.pop_back();
            const Node node = s_.nodes[index];
            if (node.goal) return path_to(index);
            if (node.root >= 0 && node.g > s_.best_g[node.root] + tolerance_) continue;
            expand(index, node);
        }
        return std::nullopt;
    }

private:
    Vec vertex(std::uint32_t v) const { return Vec{mesh_.vertices[v].x, mesh_.vertices[v].y}; }
    Vec root_point(std::int32_t root) const { return root < 0 ? start_ : vertex(static_cast<std::uint32_t>(root)); }
    static LocalPoint point_of(Vec v) { return LocalPoint{static_cast<float>(v.x), static_cast<float>(v.y)}; }

    bool in_goal_triangle(std::int32_t t) const {
        for (std::uint32_t g : s_.goal.triangles) {
            if (static_cast<std::int32_t>(g) == t) return true;
        }
        return false;
    }

    // A turn at vertex v after a way of length g; false when v was reached
    // shorter before (root-level pruning).
    bool claim_root(std::int32_t v, double g) {
        double& best = s_.best_g[v];
        if (g > best + tolerance_) return false;
        if (best == std::numeric_limits<double>::infinity()) s_.touched.push_back(v);
        best = std::min(best, g);
        return true;
    }

    double heuristic(Vec r, Vec left, Vec right, bool collinear) const {
        if (collinear) return distance(r, goal_);
        Vec t = goal_;
        double ex = left.x - right.x, ey = left.y - right.y;
        double sr = ex * (r.y - right.y) - ey * (r.x - right.x);
        double st = ex * (t.y - right.y) - ey * (t.x - right.x);
        if ((sr > 0 && st > 0) || (sr < 0 && st < 0)) {
            // Mirror the goal to the far side of the interval's line.
            double len2 = ex * ex + ey * ey;
            double u = ((t.x - right.x) * ex + (t.y - right.y) * ey) / len2;
            Vec foot{right.x + u * ex, right.y + u * ey};
            t = Vec{2 * foot.x - t.x, 2 * foot.y - t.y};
        }
        if (side(r, right, t) >= 0 && side(r, left, t) <= 0) return distance(r, t);
        return std::min(distance(r, left) + distance(left, t), distance(r, right) + distance(right, t));
    }

    void push(Node node) {
        Vec r = root_point(node.root);
        node.f = node.g + heuristic(r, node.left, node.right, node.collinear);
        s_.nodes.push_back(node);
        s_.open.emplace_back(node.f, static_cast<std::int32_t>(s_.nodes.size() - 1));
        std::push_heap(s_.open.begin(), s_.open.end(), std::greater<>());
    }

    // A successor through edge `e` of triangle `t`; the interval runs from
    // `right` to `left` as the root sees them. Nothing when the edge is an
    // obstacle or the interval has no length.
    void push_across(std::int32_t parent, std::int32_t root, double g, std::uint32_t t, int e, Vec right,
                     std::int32_t right_vertex, Vec left, std::int32_t left_vertex, bool collinear) {
        std::int32_t next = mesh_.triangles[t].neighbour[e];
        if (next < 0) return;
        if (!collinear && distance(left, right) <= tolerance_) return;
        const NavMesh::Triangle& n = mesh_.triangles[next];
        std::uint32_t from = mesh_.triangles[t].v[e];
        std::uint32_t to = mesh_.triangles[t].v[(e + 1) % 3];
        int entry = 0;
        while (entry < 3 && !(n.v[entry] == to && n.v[(entry + 1) % 3] == from)) ++entry;
        if (entry == 3) return;
        Node node;
        node.parent = parent;
        node.root = root;
        node.left = left;
        node.right = right;
        node.left_vertex = left_vertex;
        node.right_vertex = right_vertex;
        node.triangle = next;
        node.entry = entry;
        node.collinear = collinear;
        node.g = g;
        push(node);
    }

    void push_goal(std::int32_t parent, std::int32_t root, double g) {
        Node node;
        node.parent = parent;
        node.root = root;
        node.goal = true;
        node.g = g;
        node.f = g;
        s_.nodes.push_back(node);
        s_.open.emplace_back(node.f, static_cast<std::int32_t>(s_.nodes.size() - 1));
        std::push_heap(s_.open.begin(), s_.open.end(), std::greater<>());
    }

    // Where the ray from r through p leaves the segment q0 -> q1, snapped to an
    // end when it meets it there.
    static Vec exit_point(Vec r, Vec p, Vec q0, Vec q1, std::int32_t v0, std::int32_t v1, std::int32_t& vertex_out) {
        double dx = p.x - r.x, dy = p.y - r.y;
        double sx = q1.x - q0.x, sy = q1.y - q0.y;
        double denominator = dx * sy - dy * sx;
        double u = denominator == 0 ? 0.0 : ((q0.x - r.x) * dy - (q0.y - r.y) * dx) / denominator;
        u = std::clamp(u, 0.0, 1.0);
        vertex_out = -1;
        if (u <= 1e-12) {
            vertex_out = v0;
            return q0;
        }
        if (u >= 1 - 1e-12) {
            vertex_out = v1;
            return q1;
        }
        return Vec{q0.x + u * sx, q0.y + u * sy};
    }

    void expand(std::int32_t index, const Node& node) {
        const NavMesh::Triangle& tri = mesh_.triangles[node.triangle];
        const int k = node.entry;
        const int e1 = (k + 1) % 3;  // b -> c
        const int e2 = (k + 2) % 3;  // c -> a
        const auto ia = static_cast<std::int32_t>(tri.v[k]);
        const auto ib = static_cast<std::int32_t>(tri.v[e1]);
        const auto ic = static_cast<std::int32_t>(tri.v[e2]);
        const Vec a = vertex(ia), b = vertex(ib), c = vertex(ic);
        const std::uint32_t t = static_cast<std::uint32_t>(node.triangle);
        const Vec r = root_point(node.root);

        if (node.collinear) {
            // The root is a corner of this triangle and sees all of it.
            if (in_goal_triangle(node.triangle)) push_goal(index, node.root, node.g + distance(r, goal_));
            if (node.root == ia) {
                push_across(index, node.root, node.g, t, e1, b, ib, c, ic, false);
                push_across(index, node.root, node.g, t, e2, c, ic, a, ia, true);
            } else {
                push_across(index, node.root, node.g, t, e2, c, ic, a, ia, false);
                push_across(index, node.root, node.g, t, e1, b, ib, c, ic, true);
            }
            return;
        }

        const bool turn_left = node.left_vertex == ia && mesh_.vertices[ia].corner;
        const bool turn_right = node.right_vertex == ib && mesh_.vertices[ib].corner;

        if (in_goal_triangle(node.triangle)) {
            int goal_right = side(r, node.right, goal_);
            int goal_left = side(r, node.left, goal_);
            if (goal_right >= 0 && goal_left <= 0) {
                push_goal(index, node.root, node.g + distance(r, goal_));
            } else if (goal_left > 0 && turn_left) {
                push_goal_turned(index, ia, node.g + distance(r, a));
            } else if (goal_right < 0 && turn_right) {
                push_goal_turned(index, ib, node.g + distance(r, b));
            }
        }

        // Where the two rays of the view leave the triangle: across b -> c
        // when c lies beyond the ray, through c itself, or across c -> a.
        const int c_of_right = side(r, node.right, c);  // > 0: c left of the right ray
        const int c_of_left = side(r, node.left, c);    // < 0: c right of the left ray
        std::int32_t rv = -1, lv = -1;
        Vec rp = c_of_right > 0   ? exit_point(r, node.right, b, c, ib, ic, rv)
                 : c_of_right < 0 ? exit_point(r, node.right, c, a, ic, ia, rv)
                                  : c;
        if (c_of_right == 0) rv = ic;
        Vec lp = c_of_left > 0   ? exit_point(r, node.left, b, c, ib, ic, lv)
                 : c_of_left < 0 ? exit_point(r, node.left, c, a, ic, ia, lv)
                                 : c;
        if (c_of_left == 0) lv = ic;

        // What the root sees.
        if (c_of_right > 0) {
            if (c_of_left > 0) {
                push_across(index, node.root, node.g, t, e1, rp, rv, lp, lv, false);
            } else {
                push_across(index, node.root, node.g, t, e1, rp, rv, c, ic, false);
                if (c_of_left < 0) push_across(index, node.root, node.g, t, e2, c, ic, lp, lv, false);
            }
        } else if (c_of_left < 0) {
            push_across(index, node.root, node.g, t, e2, c_of_right == 0 ? c : rp, c_of_right == 0 ? ic : rv, lp, lv,
                        false);
        }

        // What it does not see, left of the view, by turning at a.
        if (turn_left) {
            double g = node.g + distance(r, a);
            if (claim_root(ia, g)) {
                if (c_of_left > 0) {
                    push_across(index, ia, g, t, e1, lp, lv, c, ic, false);
                    push_across(index, ia, g, t, e2, c, ic, a, ia, true);
                } else if (c_of_left == 0 || !same(lp, a)) {
                    push_across(index, ia, g, t, e2, c, ic, a, ia, true);
                }
            }
        }
        // And right of it, by turning at b.
        if (turn_right) {
            double g = node.g + distance(r, b);
            if (claim_root(ib, g)) {
                if (c_of_right < 0) {
                    push_across(index, ib, g, t, e1, b, ib, c, ic, true);
                    push_across(index, ib, g, t, e2, c, ic, rp, rv, false);
                } else if (c_of_right == 0 || !same(rp, b)) {
                    push_across(index, ib, g, t, e1, b, ib, c, ic, true);
                }
            }
        }
    }

    // The goal reached by turning at vertex v: one more node on the way.
    void push_goal_turned(std::int32_t parent, std::int32_t v, double g_at_v) {
        Node turn;
        turn.parent = parent;
        turn.root = v;
        turn.g = g_at_v;
        s_.nodes.push_back(turn);
        push_goal(static_cast<std::int32_t>(s_.nodes.size() - 1), v, g_at_v + distance(vertex(v), goal_));
    }

    MeshPath path_to(std::int32_t index) const {
        MeshPath path;
        path.length = static_cast<float>(s_.nodes[index].g);
        std::vector<std::int32_t> roots;
        for (std::int32_t i = index; i >= 0; i = s_.nodes[i].parent) {
            std::int32_t root = s_.nodes[i].root;
            if (root >= 0 && (roots.empty() || roots.back() != root)) roots.push_back(root);
        }
        for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
            path.points.push_back(point_of(vertex(static_cast<std::uint32_t>(*it))));
        }
        path.points.push_back(point_of(goal_));
        return path;
    }

    const NavMesh& mesh_;
    Scratch& s_;
    double tolerance_;
    Vec start_;
    Vec goal_;
};

}  // namespace

std::optional<MeshPath> mesh_path(const NavMesh& mesh, LocalPoint from, LocalPoint to) {
    if (mesh.triangles.empty()) return std::nullopt;
    thread_local Scratch scratch;
    if (!detail::place_point(mesh, from, scratch.start)) return std::nullopt;
    if (!detail::place_point(mesh, to, scratch.goal)) return std::nullopt;
    Search search(mesh, scratch);
    return search.run();
}

}  // namespace quorvex::locator
