/*
 * Checks face, edge and vertex normals from a host function and from device kernels that are given
 * the same mesh and positions. On shared scenes both are held against a double-precision oracle
 * within a tolerance, and against each other byte for byte. A small hand-made mesh covers
 * degenerate faces, cancelling pairs and empty rows with exact expected values. PrpNormalDevice
 * uploads the inputs once, when it is built, so mesh and positions have to be final before that.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_normals.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

using qlt::MeshData;
using tavra::float3;
using tavra::compute::Buffer;

namespace {

using Double3 = std::array<double, 3>;

// One float result set, indexed by face, edge and vertex; host and device results share this form
// so that the same checks serve both.
struct PrpNormalSets {
    std::vector<float3> faces, edges, verts;
};

// Double-precision oracle from the per-element face lists (not the packed
// form the kernels read).
Double3 prp_oracle_normalized(Double3 n) {
    const double s = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    // The cutoff is on the squared length, so vectors no longer than 1e-10 become zero instead of
    // being divided by almost nothing. It applies to face cross products and to the weighted sums
    // alike: two opposite normals of equal weight sum to zero and stay zero.
    if (s <= 1e-20) return {0, 0, 0};
    const double inv = 1.0 / std::sqrt(s);
    return {n[0] * inv, n[1] * inv, n[2] * inv};
}
struct PrpOracle {
    std::vector<Double3> faces, edges, verts;
};
// Face normals come first because the edge and vertex averages read them back from o.faces by face
// index.
PrpOracle prp_oracle_normals(const MeshData<std::vector>& mesh, const std::vector<float3>& x) {
    PrpOracle o;
    for (uint32_t f = 0; f < mesh.num_faces; ++f) {
        const tavra::uint3 v = mesh.sa_faces[f];
        Double3 a, b;
        for (int k = 0; k < 3; ++k) {
            // Both positions are widened before the subtraction, so the edge vectors carry no
            // float rounding.
            a[k] = double(x[v[1]][k]) - double(x[v[0]][k]);
            b[k] = double(x[v[2]][k]) - double(x[v[0]][k]);
        }
        // Cross product of the two edge vectors from corner 0. For a = (1, 0, 0) and b = (0, 1, 0)
        // only the last component is left, 1 * 1 - 0 * 0, which gives (0, 0, 1).
        Double3 n = prp_oracle_normalized({a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]});
        // Any nonzero orientation of the face's object flips the normal; the tests use both 1 and
        // 2.
        if (mesh.sa_mesh_face_orientation[mesh.sa_face_mesh_id[f]] != 0)
            for (double& c : n) c = -c;
        o.faces.push_back(n);
    }
    // Sums the unit face normals of each row, weighted by the area stored in the mesh and not by
    // one taken from x, so moving the vertices leaves the weights as they were. An empty row sums
    // to zero and so gives a zero normal.
    auto average = [&](const std::vector<std::vector<uint32_t>>& lists) {
        std::vector<Double3> out;
        for (const auto& faces : lists) {
            Double3 s{0, 0, 0};
            for (uint32_t f : faces)
                for (int k = 0; k < 3; ++k) s[k] += double(mesh.sa_face_area[f]) * o.faces[f][k];
            out.push_back(prp_oracle_normalized(s));
        }
        return out;
    };
    o.edges = average(mesh.edge_adj_faces);
    o.verts = average(mesh.vert_adj_faces);
    return o;
}

void expect_near_oracle(const std::vector<float3>& got, const std::vector<Double3>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    // The tolerance is about 17 times the float epsilon, which leaves room for rounding in
    // unit-length components.
    for (size_t i = 0; i < got.size(); ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_NEAR(got[i][k], want[i][k], 2e-6) << what << " " << i << " component " << k;
}

// Stricter than comparing values: 0.0 and -0.0 differ here, while NaNs with the same bits match.
// The size test has to come first, as memcmp reads a.size() elements from both lists.
template <typename T>
bool prp_same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// The device records the normal kernels read, and the set that holds them.
struct PrpNormalDevice {
    // The order of these members matters: the context creates the device and the device the
    // stream. Destruction runs backwards, so the buffers and shaders below go before the device
    // they came from.
    tavra::compute::Context context;
    tavra::compute::Device device = context.create_device("cpu");
    tavra::compute::Stream stream = device.create_stream();
    MeshData<Buffer> mesh;
    qlt::SimulationData<Buffer> sim;
    qlt::UntanglingData<Buffer> untangling;
    qlt::DevicePRPPrecomputeShaders shaders;

    // With compile false the shaders stay unbuilt, and run may then be called with three zero
    // counts only.
    PrpNormalDevice(const MeshData<std::vector>& h, const std::vector<float3>& x, bool compile = true) {
        using qlt::untangling_test::upload;
        mesh.sa_faces = upload(device, stream, h.sa_faces);
        mesh.sa_face_mesh_id = upload(device, stream, h.sa_face_mesh_id);
        mesh.sa_mesh_face_orientation = upload(device, stream, h.sa_mesh_face_orientation);
        mesh.sa_face_area = upload(device, stream, h.sa_face_area);
        mesh.sa_edge_adj_faces_csr = upload(device, stream, h.sa_edge_adj_faces_csr);
        mesh.sa_vert_adj_faces_csr = upload(device, stream, h.sa_vert_adj_faces_csr);
        sim.sa_x = upload(device, stream, x);
        // A sentinel shows which lists a call left alone.
        untangling.face_normals = upload(device, stream, std::vector<float3>(h.num_faces, float3{7, 7, 7}));
        untangling.edge_normals = upload(device, stream, std::vector<float3>(h.num_edges, float3{7, 7, 7}));
        untangling.vert_normals = upload(device, stream, std::vector<float3>(h.num_verts, float3{7, 7, 7}));
        if (compile) {
            qlt::AsyncCompiler compiler{device};
            shaders.compile(compiler, &mesh);
        }
    }
    PrpNormalSets run(uint32_t nf, uint32_t ne, uint32_t nv) {
        qlt::device_compute_prp_normals(device, stream, &untangling, &mesh, &sim, nf, ne, nv, shaders);
        // The results are sized by the buffers and not by nf, ne and nv, so the lists of skipped
        // kernels come back whole, sentinels included.
        PrpNormalSets out{std::vector<float3>(untangling.face_normals.size()),
                          std::vector<float3>(untangling.edge_normals.size()),
                          std::vector<float3>(untangling.vert_normals.size())};
        stream << untangling.face_normals.copy_to(out.faces) << untangling.edge_normals.copy_to(out.edges)
               << untangling.vert_normals.copy_to(out.verts);
        return out;
    }
};

PrpNormalSets prp_host_normals(const MeshData<std::vector>& mesh, const std::vector<float3>& x) {
    PrpNormalSets out;
    qlt::host_compute_prp_normals(mesh, x, out.faces, out.edges, out.verts);
    return out;
}

// Packs the rows into one list: first the offsets, one more than there are rows, then the entries.
// Offsets count from the start of the packed list itself, so rows {0, 1}, {} and {2} become 4, 6,
// 6, 7, 0, 1, 2. An empty row shows as two equal offsets, and the last offset is the total size.
std::vector<uint32_t> prp_packed(const std::vector<std::vector<uint32_t>>& rows) {
    std::vector<uint32_t> packed;
    uint32_t offset = uint32_t(rows.size() + 1);
    for (const auto& r : rows) {
        packed.push_back(offset);
        offset += uint32_t(r.size());
    }
    packed.push_back(offset);
    for (const auto& r : rows) packed.insert(packed.end(), r.begin(), r.end());
    return packed;
}

}  // namespace

TEST(PrpNormals, HostAndDeviceMatchTheDoubleOracleOnTheSharedScenesWhateverTheTaskCount) {
    namespace scenes = qlt::untangling_scenes;
    struct Case {
        const char* name;
        MeshData<std::vector> mesh;
        std::vector<uint32_t> orientations;  // per object; empty keeps the scene's
    };
    std::vector<Case> cases;
    cases.push_back({"vertical_through_horizontal", scenes::vertical_through_horizontal(5), {}});
    cases.push_back({"crossing_squares flipped", scenes::crossing_squares(4), {1, 2}});
    cases.push_back({"box_through_cloth", scenes::box_through_cloth(3), {}});
    cases.push_back({"box_through_cloth one flipped", scenes::box_through_cloth(3), {0, 2}});
    cases.push_back({"cloth_folded_through_itself", scenes::cloth_folded_through_itself(4), {}});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshData<std::vector>& mesh = c.mesh;
        if (!c.orientations.empty()) {
            // The orientations are looked up by object id, so a replacement list needs one entry
            // per object.
            ASSERT_EQ(c.orientations.size(), mesh.num_meshes);
            mesh.sa_mesh_face_orientation = c.orientations;
        }
        // Bent off the rest shape so that every face has its own normal.
        std::vector<float3> x = mesh.sa_rest_x;
        // The vertices move by at most 0.03 per axis. The stored face areas are left alone, and
        // the oracle takes its weights from them as well.
        for (uint32_t v = 0; v < x.size(); ++v)
            x[v] = x[v] + float3{0.03f * std::sin(1.7f * float(v)), 0.02f * std::cos(2.3f * float(v)),
                                 0.025f * std::sin(0.9f * float(v) + 0.4f)};
        const PrpOracle oracle = prp_oracle_normals(mesh, x);
        const PrpNormalSets host = prp_host_normals(mesh, x);
        PrpNormalDevice d(mesh, x);
        const PrpNormalSets device = d.run(mesh.num_faces, mesh.num_edges, mesh.num_verts);
        for (const PrpNormalSets* s : {&host, &device}) {
            expect_near_oracle(s->faces, oracle.faces, "face");
            expect_near_oracle(s->edges, oracle.edges, "edge");
            expect_near_oracle(s->verts, oracle.verts, "vertex");
        }
        // One arithmetic function behind both paths, and no dependence on
        // how blocks are spread over tasks.
        EXPECT_TRUE(prp_same_bytes(host.faces, device.faces) && prp_same_bytes(host.edges, device.edges) &&
                    prp_same_bytes(host.verts, device.verts));
        // Declared inside the loop body, so its scope ends with the current scene. The run below
        // uses the same device and shaders as the one before it.
        tavra::fiber::TaskLimit one_task(1);
        const PrpNormalSets serial = d.run(mesh.num_faces, mesh.num_edges, mesh.num_verts);
        EXPECT_TRUE(prp_same_bytes(serial.faces, device.faces) && prp_same_bytes(serial.edges, device.edges) &&
                    prp_same_bytes(serial.verts, device.verts));
    }
}

namespace {

// Faces: 0 unit right triangle (area 0.5), 1 the same triangle wound the
// other way, 2 collinear along x on the flipped object 1, 3 of squared
// normal length 1e-24, 4 a unit triangle on object 1. Vertex 4 has no face.
MeshData<std::vector> prp_degenerate_fixture() {
    MeshData<std::vector> m;
    // Vertices 0, 1 and 3 lie on the x axis and make the collinear face. Vertices 5 to 7 span
    // edges of 1e-6, whose cross product is 1e-12 long, under the cutoff for a zero normal.
    m.sa_rest_x = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0},    {2, 0, 0},    {0, -1, 0}, {0, 0, 5},
                   {1e-6f, 0, 5}, {0, 1e-6f, 5}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}};
    m.sa_faces = {{0, 1, 2}, {0, 2, 1}, {0, 1, 3}, {5, 6, 7}, {8, 9, 10}};
    m.sa_face_mesh_id = {0, 0, 1, 0, 1};
    // Object 1 is flipped, which turns face 4 from (0, 0, 1) to (0, 0, -1).
    m.sa_mesh_face_orientation = {0, 2};
    // The collinear face is given a weight of 0.5 although it spans no area, so its contribution
    // vanishes through its zero normal and not through its weight.
    m.sa_face_area = {0.5f, 0.5f, 0.5f, 1e-7f, 0.5f};
    // The rows are picked for the sums they produce and do not follow the triangles: faces 0 and 4
    // share a row but no vertex.
    m.edge_adj_faces = {{0, 1}, {}, {2}, {0, 4}, {0, 2}, {4}};
    m.vert_adj_faces.assign(11, {});
    for (uint32_t f = 0; f < m.sa_faces.size(); ++f)
        for (int k = 0; k < 3; ++k) m.vert_adj_faces[m.sa_faces[f][k]].push_back(f);
    // Packing has to wait until the nested rows are filled. The counts set below must agree with
    // the list sizes, since the device buffers are sized from them.
    m.sa_edge_adj_faces_csr = prp_packed(m.edge_adj_faces);
    m.sa_vert_adj_faces_csr = prp_packed(m.vert_adj_faces);
    m.num_meshes = 2;
    m.num_verts = 11;
    m.num_faces = 5;
    m.num_edges = 6;
    return m;
}

}  // namespace

TEST(PrpNormals, DegenerateFacesOppositePairsAndEmptyRowsGiveZeroNormals) {
    const MeshData<std::vector> mesh = prp_degenerate_fixture();
    const std::vector<float3>& x = mesh.sa_rest_x;
    const std::vector<float3> faces{{0, 0, 1}, {0, 0, -1}, {0, 0, 0}, {0, 0, 0}, {0, 0, -1}};
    // Edges: opposite faces cancel; no face; a degenerate face only; face 0
    // against face 4 of equal area; face 0 with a degenerate face; face 4.
    const std::vector<float3> edges{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, -1}};
    // Vertices 0 to 2 touch faces 0 and 1, which cancel. Vertex 3 has only the collinear face,
    // vertex 4 none, 5 to 7 only the tiny one, and 8 to 10 take the normal of the flipped face 4.
    const std::vector<float3> verts{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},  {0, 0, 0},
                                    {0, 0, 0}, {0, 0, 0}, {0, 0, -1}, {0, 0, -1}, {0, 0, -1}};
    PrpNormalDevice d(mesh, x);
    const PrpNormalSets paths[] = {prp_host_normals(mesh, x), d.run(mesh.num_faces, mesh.num_edges, mesh.num_verts)};
    for (const PrpNormalSets& s : paths) {
        // Exact comparison works because the expected components are only 0, 1 and -1. It does not
        // tell -0.0 from 0.0, hence the separate sign checks.
        for (uint32_t f = 0; f < faces.size(); ++f) EXPECT_TRUE(tavra::all(s.faces[f] == faces[f])) << "face " << f;
        for (uint32_t e = 0; e < edges.size(); ++e) EXPECT_TRUE(tavra::all(s.edges[e] == edges[e])) << "edge " << e;
        for (uint32_t v = 0; v < verts.size(); ++v) EXPECT_TRUE(tavra::all(s.verts[v] == verts[v])) << "vertex " << v;
        // The degenerate face of the flipped object is negated too.
        for (int k = 0; k < 3; ++k) {
            // Face 2 becomes a zero vector and is then negated, which leaves -0.0 in each
            // component. Face 3 is zero as well but lies on the unflipped object, so its zeros
            // stay positive.
            EXPECT_TRUE(std::signbit(s.faces[2][k]));
            EXPECT_FALSE(std::signbit(s.faces[3][k]));
        }
    }
}

TEST(PrpNormals, KernelsOfAZeroCountAreSkipped) {
    const MeshData<std::vector> mesh = prp_degenerate_fixture();
    const std::vector<float3>& x = mesh.sa_rest_x;
    const PrpNormalSets host = prp_host_normals(mesh, x);
    const std::vector<float3> untouched_edges(mesh.num_edges, float3{7, 7, 7});
    {
        // Without edges: face and vertex normals all the same.
        PrpNormalDevice d(mesh, x);
        // Vertex normals are averaged from faces, not from edges, so leaving out the edges must
        // not change them.
        const PrpNormalSets s = d.run(mesh.num_faces, 0, mesh.num_verts);
        EXPECT_TRUE(prp_same_bytes(s.faces, host.faces));
        EXPECT_TRUE(prp_same_bytes(s.edges, untouched_edges));
        EXPECT_TRUE(prp_same_bytes(s.verts, host.verts));
    }
    {
        // Nothing at all is submitted: not even the kernels of a set never
        // built are touched (dispatching an empty kernel is fatal).
        PrpNormalDevice d(mesh, x, false);
        const PrpNormalSets s = d.run(0, 0, 0);
        EXPECT_TRUE(prp_same_bytes(s.faces, std::vector<float3>(mesh.num_faces, float3{7, 7, 7})));
        EXPECT_TRUE(prp_same_bytes(s.edges, untouched_edges));
        EXPECT_TRUE(prp_same_bytes(s.verts, std::vector<float3>(mesh.num_verts, float3{7, 7, 7})));
    }
}
