/*
 * Runs the resolver's compile and host_clear on bare host records, with no scene loaded. The
 * fixture owns the mesh and untangling records and gives the resolver only pointers, so a test
 * fills the records, makes the call and reads the result from the same objects. One test follows
 * compile into the lock array and the clear kernel, the other follows host_clear through what it
 * empties and what it keeps.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Solver/CollisionDetector/untangling/intersection_resolver.h"
#include "tavra/compute.h"

using namespace tavra::compute;
using qlt::IntersectionResolver;

namespace {

struct IntersectionResolverFixture : ::testing::Test {
    // Initialisation follows declaration order: the device needs the context and the stream needs
    // the device.
    Context context;
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
    qlt::MeshData<std::vector> host_mesh;
    qlt::UntanglingData<std::vector> host_untangling;
    IntersectionResolver resolver;

    void SetUp() override {
        resolver.host_mesh_data = &host_mesh;
        resolver.host_untangling_data = &host_untangling;
    }
};

}  // namespace

TEST_F(IntersectionResolverFixture, CompileSizesOneFreeLockPerVertexAndBuildsTheClearKernel) {
    host_untangling.vertex_locks = {7, 7};  // left from an earlier, smaller scene
    host_mesh.num_verts = 5;
    qlt::AsyncCompiler compiler{device};
    resolver.compile(compiler);
    // Resizing keeps the two old entries as they were; only the added entries 2 to 4 start at
    // zero.
    EXPECT_EQ(host_untangling.vertex_locks, (std::vector<uint32_t>{7, 7, 0, 0, 0}));

    // 300 elements: the clear runs over a partial second block too.
    std::vector<uint32_t> values(300, 0xABCDu);
    Buffer<uint32_t> buffer = device.create_buffer<uint32_t>(values.size());
    stream << buffer.copy_from(values);
    ASSERT_TRUE(resolver.clear_uint_buffer_shader.valid());
    stream << resolver.clear_uint_buffer_shader(buffer.view()).dispatch(buffer.size());
    // The read-back overwrites the 0xABCD values on the host, so the zeros must come from the
    // device.
    stream << buffer.copy_to(values) << synchronize();
    EXPECT_EQ(values, std::vector<uint32_t>(300, 0u));

    host_mesh.num_verts = 1;
    resolver.compile(compiler);
    EXPECT_EQ(host_untangling.vertex_locks, (std::vector<uint32_t>{7}));
}

TEST_F(IntersectionResolverFixture, HostClearEmptiesThePassResultsAndKeepsTheRest) {
    // Only entry 0 is reset; the 9 shows that entry 1 is left alone.
    host_untangling.contour_count = {3, 9};
    host_untangling.intersection_contours = {{0, 1}, {2}};
    host_untangling.contour_infos.resize(2);
    host_untangling.target_point_template_pairs.resize(4);
    host_untangling.target_point_template_pairs_indices.resize(4);
    host_untangling.vert_region_indices_csr = {1, 2, 3};
    host_untangling.edge_region_indices_csr = {1};
    host_untangling.face_region_indices_csr = {1};
    host_untangling.ef_pair_mesh_index = {0, 1, 0};

    resolver.host_clear();
    EXPECT_EQ(host_untangling.contour_count, (std::vector<uint32_t>{0, 9}));
    EXPECT_TRUE(host_untangling.intersection_contours.empty());
    EXPECT_TRUE(host_untangling.contour_infos.empty());
    EXPECT_TRUE(host_untangling.target_point_template_pairs.empty());
    EXPECT_TRUE(host_untangling.vert_region_indices_csr.empty());
    EXPECT_TRUE(host_untangling.edge_region_indices_csr.empty());
    EXPECT_TRUE(host_untangling.face_region_indices_csr.empty());
    EXPECT_EQ(host_untangling.target_point_template_pairs_indices.size(), 4u);
    EXPECT_EQ(host_untangling.ef_pair_mesh_index, (std::vector<uint32_t>{0, 1, 0}));

    // With no entry 0 to reset, host_clear must neither write one nor grow the vector.
    host_untangling.contour_count.clear();  // before the record is sized
    resolver.host_clear();
    EXPECT_TRUE(host_untangling.contour_count.empty());
}
