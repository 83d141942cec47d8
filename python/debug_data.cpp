/*
 * Turns the solver's host records into NumPy arrays, dicts and tuples for a script. Each exporter
 * sizes its arrays from the source record, fills them in row order and returns them together; the
 * helpers at the top allocate, prefill and flatten nested lists. The material exporter throws on
 * inconsistent records, while the contour exporter copies what each list holds and leaves the
 * remaining rows at their fill value. The response exporter checks vertex ids before it computes
 * the points of a pair.
 */
#include "debug_data.h"

#include <algorithm>
#include <cstring>

#include "Solver/Core/errors.h"

namespace qlt::python {
namespace {

constexpr uint32_t absent = 0xFFFFFFFFu;
// Index words of a pair are masked with this before they leave as vertex ids, so bits outside the
// mask do not reach a script.
constexpr uint32_t vertex_mask = CollisionPair::CollisionPairTemplate::mask_vertex_index;

// The elements are uninitialized: a caller has to write all of them or use filled instead.
template <typename T>
py::array_t<T> new_array(std::initializer_list<size_t> shape) {
    std::vector<py::ssize_t> s;
    for (const size_t d : shape) s.push_back(static_cast<py::ssize_t>(d));
    return py::array_t<T>(s);
}

template <typename T>
py::array_t<T> filled(std::initializer_list<size_t> shape, T value) {
    py::array_t<T> a = new_array<T>(shape);
    // size() counts the elements over all dimensions, so one fill covers an array of any shape.
    std::fill_n(a.mutable_data(), a.size(), value);
    return a;
}

// Wraps a scalar as a uint32 array of length 1; a size_t count is narrowed to 32 bits on the way.
template <typename T>
py::array_t<uint32_t> one_value(T value) {
    return filled<uint32_t>({1}, static_cast<uint32_t>(value));
}

// Compressed rows of lists[0 .. rows): (prefix of rows + 1 entries, data).
// Rows the source has no list for are empty.
std::pair<py::array_t<uint32_t>, py::array_t<uint32_t>> compressed_rows(const std::vector<std::vector<uint32_t>>& lists,
                                                                         size_t rows) {
    py::array_t<uint32_t> prefix = new_array<uint32_t>({rows + 1});
    uint32_t* p = prefix.mutable_data();
    p[0] = 0;
    // Lists {4, 7}, {} and {9} with rows = 3 give the prefix 0, 2, 2, 3 and the data 4, 7, 9; row
    // i is data[prefix[i]] up to, but not including, data[prefix[i + 1]].
    for (size_t i = 0; i < rows; i++) p[i + 1] = p[i] + (i < lists.size() ? uint32_t(lists[i].size()) : 0u);
    py::array_t<uint32_t> data = new_array<uint32_t>({p[rows]});
    uint32_t* d = data.mutable_data();
    // std::copy returns the end of what it wrote, so d moves through the data in step with the
    // prefix. Both loops stop at rows, so lists beyond it are left out of the prefix and the data
    // alike.
    for (size_t i = 0; i < rows && i < lists.size(); i++) d = std::copy(lists[i].begin(), lists[i].end(), d);
    return {std::move(prefix), std::move(data)};
}

// The side keys of the intrinsic-coordinate view, which carries no data here.
void add_empty_uv_sides(py::dict& d) {
    // Arrays with zero rows keep their second dimension, so a script can slice columns without a
    // special case.
    for (const char* side : {"0", "1"}) {
        const std::string key = std::string("prp_debug_uv_side") + side;
        d[py::str(key + "_vertex_ids")] = new_array<uint32_t>({0});
        d[py::str(key + "_vertex_uv")] = new_array<float>({0, 2});
        d[py::str(key + "_vertex_has_uv")] = new_array<uint8_t>({0});
        d[py::str(key + "_vertex_is_boundary")] = new_array<uint8_t>({0});
        d[py::str(key + "_faces")] = new_array<uint32_t>({0, 3});
        d[py::str(key + "_segments")] = new_array<float>({0, 4});
    }
    d["prp_debug_uv_hit_src_uv"] = new_array<float>({0, 2});
    d["prp_debug_uv_hit_dst_uv"] = new_array<float>({0, 2});
    d["prp_debug_uv_hit_src_has_uv"] = new_array<uint8_t>({0});
    d["prp_debug_uv_hit_dst_has_uv"] = new_array<uint8_t>({0});
    d["prp_debug_uv_hit_src_key"] = new_array<uint32_t>({0});
    d["prp_debug_uv_hit_dst_key"] = new_array<uint32_t>({0});
    d["prp_debug_uv_hit_winding_key"] = new_array<uint32_t>({0});
    d["prp_debug_uv_hit_is_valid"] = new_array<uint8_t>({0});
}

}  // namespace

// Objects lie in the mesh in sorted order, each as one contiguous vertex range, while a script
// counts them by registration id; sorted_to_registration leads from the first order to the second.
py::dict material_position_data(const MeshData<std::vector>& mesh) {
    const uint32_t V = mesh.num_verts, M = mesh.num_meshes;
    const auto& material = mesh.sa_material_x;
    // The sizes are checked first because the code below indexes these lists without bounds
    // checks.
    if (material.size() != V) throw_error("sa_material_x size does not match the global vertex count.");
    if (mesh.prefix_num_verts.size() != size_t(M) + 1 || mesh.sorted_to_registration.size() != M)
        throw_error("Mesh prefix/order data is inconsistent while exporting sa_material_x.");
    auto rows = [&](uint32_t first, uint32_t last) {
        py::array_t<float> a = new_array<float>({last - first, 2});
        float* out = a.mutable_data();
        for (uint32_t v = first; v < last; v++) {
            *out++ = material[v].x;
            *out++ = material[v].y;
        }
        return a;
    };
    py::dict d;
    d["global_positions"] = rows(0, V);
    // Built completely before it is handed out, so a failure returns nothing.
    std::vector<py::object> per_object(M, py::none());
    for (uint32_t i = 0; i < M; i++) {
        // With sorted_to_registration = {2, 0, 1}, the range of sorted object 0 becomes entry 2 of
        // the list and that of sorted object 1 becomes entry 0.
        const uint32_t r = mesh.sorted_to_registration[i];
        if (r >= M) throw_error("Invalid sorted-to-registration mesh index while exporting sa_material_x.");
        const uint32_t first = mesh.prefix_num_verts[i], last = mesh.prefix_num_verts[i + 1];
        // Has to precede rows(): last < first would wrap the unsigned row count, and last > V
        // would read past the material positions.
        if (last < first || last > V) throw_error("Invalid vertex prefix range while exporting sa_material_x.");
        per_object[r] = rows(first, last);
    }
    py::list objects;
    for (py::object& o : per_object) objects.append(std::move(o));
    d["mesh_positions"] = objects;
    return d;
}

py::tuple visualize_curves(const std::vector<CurvePoint>& vertices, const std::vector<CurveEdge>& edges,
                           const std::vector<CurvePoint>& colors) {
    static_assert(sizeof(CurvePoint) == 3 * sizeof(float) && sizeof(CurveEdge) == 2 * sizeof(uint32_t),
                  "rows are copied as one block");
    auto copy = [](const auto& rows, auto array) {
        // memcpy must not be given a null pointer even for zero bytes, and data() of an empty
        // vector may be null.
        if (!rows.empty()) std::memcpy(array.mutable_data(), rows.data(), rows.size() * sizeof(rows[0]));
        return array;
    };
    return py::make_tuple(copy(vertices, new_array<float>({vertices.size(), 3})),
                          copy(edges, new_array<uint32_t>({edges.size(), 2})),
                          copy(colors, new_array<float>({colors.size(), 3})));
}

py::dict intersection_contour_data(const CollisionData<std::vector>& collision,
                                   const UntanglingData<std::vector>& u) {
    const auto& counts = collision.narrow_phase_collision_count;
    // This count, not the length of a list, sizes all the per-pair arrays. With fewer than two
    // counts n is 0 and they have no rows.
    const size_t n = counts.size() >= 2 ? counts[1] : 0;
    const auto& pairs = collision.narrow_phase_list_ef;

    py::array_t<uint32_t> ids = filled<uint32_t>({n, 5}, absent);
    py::array_t<uint32_t> contour = filled<uint32_t>({n}, absent);
    py::array_t<uint32_t> side = filled<uint32_t>({n}, absent);
    py::array_t<float> pos_3d = filled<float>({n, 3}, 0.0f);
    py::array_t<float> pos_2d = filled<float>({n, 4}, 0.0f);
    uint32_t* id = ids.mutable_data();
    // With n = 5 and three source entries, rows 0 to 2 are written and rows 3 and 4 keep their
    // fill value; entries past n are dropped. The copies below follow the same rule.
    for (size_t i = 0; i < std::min(n, pairs.size()); i++)
        for (size_t k = 0; k < 5; k++) id[5 * i + k] = pairs[i].indices[k] & vertex_mask;
    std::copy_n(u.ef_pair_contour_index.begin(), std::min(n, u.ef_pair_contour_index.size()), contour.mutable_data());
    std::copy_n(u.ef_pair_mesh_index.begin(), std::min(n, u.ef_pair_mesh_index.size()), side.mutable_data());
    float* p3 = pos_3d.mutable_data();
    for (size_t i = 0; i < std::min(n, u.ef_pair_pos_3d.size()); i++)
        for (size_t c = 0; c < 3; c++) p3[3 * i + c] = u.ef_pair_pos_3d[i][c];
    float* p2 = pos_2d.mutable_data();
    for (size_t i = 0; i < std::min(n, u.ef_pair_pos_2d.size()); i++)
        for (size_t c = 0; c < 4; c++) p2[4 * i + c] = u.ef_pair_pos_2d[i][c];

    const size_t C = u.intersection_contours.size();
    // The adjacency gets a row for each of the n pairs, so its prefix has n + 1 entries even when
    // the source has fewer lists.
    auto [adj_prefix, adj_data] = compressed_rows(u.ef_pair_adj_pairs_ext, n);
    auto [contour_prefix, contour_data] = compressed_rows(u.intersection_contours, C);
    py::array_t<uint32_t> types = filled<uint32_t>({C}, 0u);
    uint32_t* type = types.mutable_data();
    // A contour without an info record is reported as type 0.
    for (size_t c = 0; c < std::min(C, u.contour_infos.size()); c++) type[c] = static_cast<uint32_t>(u.contour_infos[c].type);

    py::dict d;
    d["narrow_phase_list_ef"] = ids;
    d["ef_pair_contour_index"] = contour;
    d["ef_pair_mesh_index"] = side;
    d["ef_pair_pos_3d"] = pos_3d;
    d["ef_pair_pos_2d"] = pos_2d;
    d["ef_pair_adj_pairs_ext_prefix"] = adj_prefix;
    d["ef_pair_adj_pairs_ext_data"] = adj_data;
    d["intersection_contours_prefix"] = contour_prefix;
    d["intersection_contours_data"] = contour_data;
    d["contour_types"] = types;
    // Both index keys get this one array, so a script that writes through one key sees the change
    // under the other.
    const py::array_t<uint32_t> no_contour = one_value(absent);
    d["prp_debug_uv_contour_idx"] = no_contour;
    d["prp_debug_uv_combo_idx"] = no_contour;  // the same object
    // Adds six keys for each of two sides and eight hit keys, 20 of the 34 keys in this dict.
    add_empty_uv_sides(d);
    d["num_pairs"] = one_value(n);
    d["num_contours"] = one_value(C);
    return d;
}

py::dict response_pair_data(const UntanglingData<std::vector>& u, const SimulationData<std::vector>& sim) {
    const auto& pairs = u.target_point_template_pairs;
    const auto& records = u.target_point_template_pairs_indices;
    const size_t n = pairs.size(), m = records.size();
    const std::vector<tavra::float3>& x = sim.sa_x_step_start;

    py::array_t<uint32_t> ids = new_array<uint32_t>({n, 4});
    py::array_t<float> weights = new_array<float>({n, 4});
    py::array_t<uint32_t> types = new_array<uint32_t>({n});
    py::array_t<float> normal = new_array<float>({n, 3});
    py::array_t<float> stiff = new_array<float>({n, 2});
    py::array_t<float> area = new_array<float>({n});
    py::array_t<float> src = new_array<float>({n, 3});
    py::array_t<float> dst = new_array<float>({n, 3});
    uint32_t *id = ids.mutable_data(), *ty = types.mutable_data();
    float *we = weights.mutable_data(), *no = normal.mutable_data(), *st = stiff.mutable_data(),
          *ar = area.mutable_data(), *sr = src.mutable_data(), *ds = dst.mutable_data();
    for (size_t i = 0; i < n; i++) {
        const CollisionPair::CollisionPairTemplate& pair = pairs[i];
        const uint32_t type = pair.get_collision_type();
        const tavra::uint4 k = pair.indices & vertex_mask;
        // For these two types all four indices are taken as vertices, so the largest is compared
        // with the position count before response_pair_points is given the positions. Pairs of
        // other types pass unchecked, since their four indices need not all be vertices.
        if ((type == CollisionPair::PT || type == CollisionPair::EE) && std::max({k.x, k.y, k.z, k.w}) >= x.size())
            fatal("Response pair {} names vertex {} of {}", i, std::max({k.x, k.y, k.z, k.w}), x.size());
        const tavra::float4 w = response_pair_weights(pair);
        const auto [a, b] = response_pair_points(pair, x);
        for (size_t c = 0; c < 4; c++) {
            id[4 * i + c] = k[c];
            we[4 * i + c] = w[c];
        }
        ty[i] = type;
        for (size_t c = 0; c < 3; c++) {
            no[3 * i + c] = pair.normal[c];
            sr[3 * i + c] = a[c];
            ds[3 * i + c] = b[c];
        }
        // The fourth component of normal holds the area, which is why the normal loop above stops
        // at three; coeffs.x and coeffs.y become the two stiffness columns.
        ar[i] = pair.normal.w;
        st[2 * i] = pair.coeffs.x;
        st[2 * i + 1] = pair.coeffs.y;
    }
    // The index records have their own count m and are copied unmasked, unlike the vertex ids of
    // the pairs.
    py::array_t<uint32_t> index_records = new_array<uint32_t>({m, 4});
    uint32_t* rec = index_records.mutable_data();
    for (size_t j = 0; j < m; j++)
        for (size_t c = 0; c < 4; c++) rec[4 * j + c] = records[j][c];

    py::dict d;
    d["target_point_template_pair_indices"] = ids;
    d["target_point_template_pair_weights"] = weights;
    d["target_point_template_pair_collision_type"] = types;
    d["target_point_template_pair_normal"] = normal;
    d["target_point_template_pair_stiff"] = stiff;
    d["target_point_template_pair_area"] = area;
    d["target_point_template_pair_src"] = src;
    d["target_point_template_pair_dst"] = dst;
    d["target_point_template_pairs_indices"] = index_records;
    d["num_template_pairs"] = one_value(n);
    d["num_template_pairs_indices"] = one_value(m);
    return d;
}

}  // namespace qlt::python
