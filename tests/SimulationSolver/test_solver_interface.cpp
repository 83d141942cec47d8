/*
 * Follows a solver from outside through its life: getting a device, registering objects, building,
 * rebuilding, cleaning up and being destroyed. The usual order is device, register_objects,
 * init_solver; cleanup_device undoes the build but keeps the registered objects. Live solvers
 * share one set of scene parameters, so a solver that outlived its test would break those that
 * expect a null pointer. A device and its stream can be lent to another solver by address and live
 * until the last holder lets go.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SimulationSolver/facade_scenes.h"

using namespace qlt;
using namespace qlt::facade_test;

namespace {

// Reads world_data, which initialisation reorders, so the result is the solver's order and not
// that of registration.
std::vector<std::string> sorted_names(const SolverInterface& solver) {
    std::vector<std::string> names;
    for (const auto& w : solver.world_data) names.push_back(w.model_name);
    return names;
}

}  // namespace

// No solver may be alive at the start, or the first one here would join parameters that already
// exist. The second solver must neither replace nor reset them, so 0.01 is still there. Once both
// are gone the pointer getter returns null and the other getter throws, and a new solver starts
// again from 1/60.
TEST(SolverLifecycle, SolversShareTheLiveParametersAndTheLastOneTakesThemAlong) {
    ASSERT_EQ(get_scene_params_ptr(), nullptr) << "another test left a solver alive";
    {
        SolverInterface first;
        first.scene_params->implicit_dt = 0.01f;
        SolverInterface second;
        EXPECT_EQ(second.scene_params, first.scene_params);
        EXPECT_EQ(get_scene_params()->implicit_dt, 0.01f);
    }
    expect_error([] { get_scene_params(); },
                 "SceneParams is not initialized. Create a SolverInterface/NewtonSolver instance first.");
    SolverInterface fresh;
    EXPECT_EQ(fresh.scene_params->implicit_dt, 1.0f / 60.0f);
}

// The stages hold pointers into the solver's records, so each is compared with the address inside
// this very solver: a pointer to a copy or to another solver's data fails even if the contents are
// equal.
TEST(SolverLifecycle, StagesReceiveThisSolversRecordsAndTheEnergiesExistForEveryScene) {
    SolverInterface solver;
    solver.create_device("", "cpu");
    register_objects(solver, {test_scenes::cloth_grid(3)});
    init_solver(solver);
    EXPECT_TRUE(solver.is_initialized());
    const auto& d = solver.solver_data;
    const auto& h = solver.solver_helper;
    EXPECT_EQ(h.lbvh_face.lbvh_data, &d.lbvh_data_face);
    EXPECT_EQ(h.lbvh_edge.lbvh_data, &d.lbvh_data_edge);
    EXPECT_EQ(h.pcg_solver.host_mesh_data, &d.host_mesh_data);
    EXPECT_EQ(h.pcg_solver.device_sim_data, &d.sim_data);
    const IntersectionResolver& r = h.intersection_resolver;
    EXPECT_EQ(r.collision_data, &d.collision_data);
    EXPECT_EQ(r.host_collision_data, &d.host_collision_data);
    EXPECT_EQ(r.untangling_data, &d.untangling_data);
    EXPECT_EQ(r.host_untangling_data, &d.host_untangling_data);
    EXPECT_EQ(r.mesh_data, &d.mesh_data);
    EXPECT_EQ(r.host_mesh_data, &d.host_mesh_data);
    EXPECT_EQ(r.sim_data, &d.sim_data);
    EXPECT_EQ(r.host_sim_data, &d.host_sim_data);
    EXPECT_EQ(r.lbvh_data_face, &d.lbvh_data_face);
    EXPECT_EQ(r.lbvh_data_edge, &d.lbvh_data_edge);
    EXPECT_EQ(d.host_untangling_data.vertex_locks.size(), d.host_mesh_data.num_verts);
    // A cloth-only scene still has every term, the affine ones included.
    EXPECT_TRUE(solver.soft_inertia_energy && solver.abd_inertia_energy && solver.ground_collision_energy &&
                solver.spring_energy && solver.stretch_face_energy && solver.bending_energy &&
                solver.abd_ortho_energy);
    EXPECT_TRUE(solver.reset_float_buffer_shader.valid());
}

// The counts are taken before the rebuild, because an initialisation that appended to the old
// records would enlarge them. world_data is already sorted when the second run starts, and sorting
// it again has to leave the order alone.
TEST_F(FacadeFixture, ASecondInitialisationRebuildsFromEmptyRecords) {
    const uint32_t verts = mesh().num_verts, pins = uint32_t(mesh().fixed_verts.size());
    const size_t adjacency = mesh().vert_adj_edges[0].size(), vertex_targets = solver.per_vertex_animations.size();
    // Held here so that the new term cannot be allocated at the old one's
    // address; a solver that skipped the rebuild is left without the term.
    const std::shared_ptr<const Energy> old_spring(std::move(solver.spring_energy));
    init_solver(solver);
    EXPECT_EQ(mesh().num_verts, verts);
    EXPECT_EQ(mesh().fixed_verts.size(), pins);
    EXPECT_EQ(mesh().vert_adj_edges[0].size(), adjacency);
    EXPECT_EQ(solver.per_vertex_animations.size(), vertex_targets);
    ASSERT_TRUE(solver.spring_energy);
    EXPECT_NE(solver.spring_energy.get(), old_spring.get());
    EXPECT_EQ(sorted_names(solver), (std::vector<std::string>{"upper", "lower", "box"}));
}

TEST(SolverOrdering, MixedKindsSortSoftObjectsFirstThenRigidBodies) {
    // Registered as rod, cloth, rigid, cloth: the rod keeps its DOFs before
    // the body's, so soft objects (cloth, then rods) precede rigid bodies.
    SolverInterface solver;
    solver.create_device("", "cpu");
    register_objects(solver, {test_scenes::rod_strip(3, "rod0"), test_scenes::cloth_grid(2, 1.0f, "cloth1"),
                              test_scenes::rigid_cube(false, "rigid2"), test_scenes::cloth_grid(2, 1.0f, "cloth3")});
    init_solver(solver);
    EXPECT_EQ(sorted_names(solver), (std::vector<std::string>{"cloth1", "cloth3", "rod0", "rigid2"}));
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(solver.world_data[i].sorted_index, i);
    // Indexed by registration id: rod0 goes to place 2, cloth1 to 0, rigid2 to 3 and cloth3 to 1.
    // The two cloths keep the order in which they were registered.
    EXPECT_EQ(solver.solver_data.host_mesh_data.registration_to_sorted, (std::vector<uint32_t>{2, 0, 3, 1}));
    EXPECT_EQ(solver.solver_data.host_sim_data.num_affine_bodies, 1u);
}

// init_world_data runs here without a device. It sorts into cloth, rod, rigid, hence the indices
// 0, 1 and 2 below although the rod was registered last. std::get throws if the variant holds
// another type, so each lookup also checks the kind of material.
TEST(SolverOrdering, MaterialsFollowTheSimulationType) {
    SolverInterface solver;
    Initializer::WorldData cloth_with_rigid_material = test_scenes::cloth_grid(2, 1.0f, "c");
    cloth_with_rigid_material.physics_material = Initializer::RigidMaterial{.d_hat = 0.5f};
    Initializer::WorldData solid = test_scenes::rigid_cube(false, "solid");
    std::get<Initializer::RigidMaterial>(solid.physics_material).thickness = 0.2f;
    Initializer::WorldData rod = test_scenes::rod_strip(2, "rod");
    std::get<Initializer::RodMaterial>(rod.physics_material).is_shell = false;
    register_objects(solver, {cloth_with_rigid_material, solid, rod});
    solver.init_world_data();
    const auto& cloth = std::get<Initializer::ClothMaterial>(solver.world_data[0].physics_material);
    EXPECT_EQ(cloth.d_hat, 0.001f);  // the whole cloth default replaced the rigid values
    EXPECT_TRUE(cloth.is_shell);
    EXPECT_TRUE(std::get<Initializer::RodMaterial>(solver.world_data[1].physics_material).is_shell);
    const auto& rigid = std::get<Initializer::RigidMaterial>(solver.world_data[2].physics_material);
    EXPECT_FALSE(rigid.is_shell);
    // Registered as 0.2; the solid body ends up with zero thickness.
    EXPECT_EQ(rigid.thickness, 0.0f);
}

TEST(SolverOrdering, InvalidScenesAreRefusedWithTheirMessage) {
    // Builds a new solver for each scene, so a refused one leaves nothing behind for the next.
    auto init_with = [](std::vector<Initializer::WorldData> objects) {
        SolverInterface solver;
        solver.create_device("", "cpu");
        register_objects(solver, std::move(objects));
        solver.init_data(solver.device(), solver.stream());
    };
    expect_error([&] { init_with({}); },
                 "Cannot initialise the solver: no objects are registered. Register at least one object first.");
    Initializer::WorldData empty;
    empty.model_name = "nothing";
    expect_error([&] { init_with({test_scenes::cloth_grid(2), empty}); }, "Mesh nothing has no vertex positions.");

    // A flat sheet has boundary edges, so it is not a closed surface. Switching is_solid off
    // further down does not make it acceptable; it only leads to the other message.
    Initializer::WorldData open_solid = test_scenes::cloth_grid(2, 1.0f, "open");
    open_solid.material_type = Material::MaterialType::Rigid;
    open_solid.physics_material = Initializer::RigidMaterial{};
    expect_error([&] { init_with({open_solid}); }, "The solid mesh is not closed");
    std::get<Initializer::RigidMaterial>(open_solid.physics_material).is_solid = false;
    expect_error([&] { init_with({open_solid}); },
                 "Non-closed mesh simulation is currently not supported for rigid body ");
}

// Refused calls must leave a solver as it was, since the same lender and borrower go on to the
// next step after each refusal.
TEST(SolverDevice, CreationBorrowingAndCleanupFollowTheDeviceStates) {
    SolverInterface lender;
    EXPECT_EQ(lender.get_device_ptr(), 0u);
    EXPECT_EQ(lender.get_stream_ptr(), 0u);
    expect_error([&] { lender.device(); },
                 "Device not initialized. Call create_device() or set_device_from_pointers() first.");
    lender.create_device("", "");  // the default backend runs on the CPU device
    ASSERT_TRUE(lender.is_device_initialized());
    EXPECT_TRUE(lender.device_owned);
    expect_error([&] { lender.create_device("", "cpu"); },
                 "Device already initialized. Call cleanup_device() firstor use set_device_from_pointers() to set "
                 "external device and stream.");

    SolverInterface borrower;
    expect_error([&] { borrower.set_device_from_pointers(0, lender.get_stream_ptr()); },
                 "device_ptr and stream_ptr must be non-null.");
    // Addresses that are not a device and stream of this process, or a device
    // with a stream it does not own, are refused.
    const int foreign = 0;
    // The address of a local int is not null, so it passes the null check and has to be stopped by
    // the lookup of live devices.
    const uint64_t bogus = reinterpret_cast<uint64_t>(&foreign);
    EXPECT_THROW(borrower.set_device_from_pointers(bogus, bogus), std::runtime_error);
    EXPECT_THROW(borrower.set_device_from_pointers(lender.get_device_ptr(), bogus), std::runtime_error);
    EXPECT_FALSE(borrower.is_device_initialized());

    borrower.set_device_from_pointers(lender.get_device_ptr(), lender.get_stream_ptr());
    EXPECT_FALSE(borrower.device_owned);
    EXPECT_EQ(borrower.get_device_ptr(), lender.get_device_ptr());
    expect_error([&] { borrower.set_device_from_pointers(lender.get_device_ptr(), lender.get_stream_ptr()); },
                 "Device already initialized. Call cleanup_device() first.");
    // The borrower already has a device, yet the null message is expected: the arguments are
    // checked before the state.
    expect_error([&] { borrower.set_device_from_pointers(lender.get_device_ptr(), 0); },
                 "device_ptr and stream_ptr must be non-null.");

    // Ends the borrower's hold only: its own addresses read 0 while the lender keeps the device.
    borrower.cleanup_device();
    EXPECT_EQ(borrower.get_device_ptr(), 0u);
    EXPECT_EQ(borrower.get_stream_ptr(), 0u);
    EXPECT_TRUE(lender.is_device_initialized());
    borrower.cleanup_device();  // harmless without a device
    borrower.create_device("", "cpu");
    EXPECT_NE(borrower.get_device_ptr(), lender.get_device_ptr());

    // A device that every holder gave up can no longer be borrowed.
    const uint64_t device = lender.get_device_ptr(), stream = lender.get_stream_ptr();
    // The borrower has a device of its own by now, so the lender is the last holder and the pair
    // ends here. The addresses were copied first because the getters return 0 after a cleanup.
    lender.cleanup_device();
    SolverInterface late;
    EXPECT_THROW(late.set_device_from_pointers(device, stream), std::runtime_error);
}

// Borrowed addresses are checked by the compute layer's registry alone: any
// address that is not a device and stream created together by a solver is
// refused with the layer's message, and a borrower keeps the pair alive at the
// addresses it was lent under.
TEST(SolverDevice, BorrowedAddressesAreCheckedByTheComputeLayer) {
    // Held by pointer so that the lender can be destroyed in mid-test while the borrower still
    // holds its device.
    auto lender = std::make_unique<SolverInterface>();
    lender->create_device("", "cpu");
    SolverInterface other;
    other.create_device("", "cpu");
    const uint64_t device = lender->get_device_ptr(), stream = lender->get_stream_ptr();
    const int foreign = 0;
    const uint64_t bogus = reinterpret_cast<uint64_t>(&foreign);
    tavra::compute::Context context;
    // A live device, but made directly from a context and not by a solver, so it cannot be
    // borrowed.
    const tavra::compute::Device unshared = context.create_device("cpu");

    SolverInterface borrower;
    // The rows cover an unknown device, a stream in the device's place, an unknown stream, a live
    // stream of another device, and a live device that is not shared. One borrower tries them all
    // and must be without a device after each.
    const struct {
        uint64_t device, stream;
        std::string message;
    } refused[] = {
        {bogus, stream, fmt::format("Device address {:#x} is not a live device of this process", bogus)},
        {stream, stream, fmt::format("Device address {:#x} is not a live device of this process", stream)},
        {device, bogus, fmt::format("Stream address {:#x} is not a live stream of this process", bogus)},
        {device, other.get_stream_ptr(),
         fmt::format("stream_ptr {:#x} is not the stream created with the device at device_ptr {:#x}.",
                     other.get_stream_ptr(), device)},
        {unshared.address(), stream,
         fmt::format("Device address {:#x} is a device that is not shared by address", unshared.address())},
    };
    for (const auto& r : refused) {
        expect_error([&] { borrower.set_device_from_pointers(r.device, r.stream); }, r.message);
        EXPECT_FALSE(borrower.is_device_initialized());
    }

    borrower.set_device_from_pointers(device, stream);
    // Destroying the lender does not end the pair, as the borrower holds it, so the old addresses
    // still work for `second`. They are refused only after both have cleaned up.
    lender.reset();
    SolverInterface second;
    second.set_device_from_pointers(device, stream);  // the borrower keeps the pair alive
    EXPECT_EQ(second.get_stream_ptr(), stream);
    borrower.cleanup_device();
    second.cleanup_device();
    SolverInterface late;
    expect_error([&] { late.set_device_from_pointers(device, stream); },
                 fmt::format("Device address {:#x} is not a live device of this process", device));
}

TEST_F(FacadeFixture, CleanupReleasesTheSolverBuiltOnTheDevice) {
    ASSERT_TRUE(solver.is_initialized());
    // A reference to the solver's own member, so the same object is seen compiled, released and
    // compiled again.
    const DevicePRPPrecomputeShaders& prp = solver.solver_helper.intersection_resolver.device_prp_shaders;
    EXPECT_TRUE(prp.compiled);
    solver.cleanup_device();
    EXPECT_FALSE(solver.is_initialized());
    EXPECT_FALSE(prp.compiled);
    EXPECT_FALSE(prp.shader_face_normals.valid());
    EXPECT_EQ(solver.soft_inertia_energy, nullptr);
    EXPECT_FALSE(solver.solver_data.sim_data.sa_q.valid());
    EXPECT_EQ(solver.solver_data.host_mesh_data.num_verts, 0u);
    expect_error([&] { solver.require_initialized(); }, "Solver not initialized. Call init_solver() first.");
    std::map<std::string, double> energies;
    // The solver gave up its own stream with the device, so the call gets an unrelated live one,
    // and the missing initialisation must be what stops it.
    tavra::compute::Context any_context{"."};
    tavra::compute::Device any_device = any_context.create_device("cpu");
    tavra::compute::Stream any_stream = any_device.create_stream(1);
    expect_error([&] { solver.device_compute_elastic_energy(any_stream, energies); },
                 "Solver not initialized. Call init_solver() first.");
    // The registered objects stay; a new device takes a new initialisation.
    solver.create_device("", "cpu");
    init_solver(solver);
    // The 21 vertices of upper, lower and box return without a new registration.
    EXPECT_EQ(solver.solver_data.host_mesh_data.num_verts, 9u + 4u + 8u);
    solver.require_initialized();
    EXPECT_TRUE(prp.compiled);
    EXPECT_TRUE(prp.shader_block_exclusive_scan_uint.valid());
}

// Teardown in every order of two solvers on one thread, one borrowing the
// other's device: the survivor keeps working on the shared device.
class SolverTeardownOrder : public ::testing::TestWithParam<bool> {};

// Both solvers are initialised before either goes, so their buffers and kernels exist side by side
// on one device. The survivor must then still compute, read, write and initialise again, even when
// it is the borrower and the solver that created the device is gone.
TEST_P(SolverTeardownOrder, EitherSolverCanGoFirst) {
    auto lender = std::make_unique<SolverInterface>();
    lender->create_device("", "cpu");
    register_objects(*lender, two_cloths_and_a_box());
    init_solver(*lender);
    auto borrower = std::make_unique<SolverInterface>();
    borrower->set_device_from_pointers(lender->get_device_ptr(), lender->get_stream_ptr());
    register_objects(*borrower, {test_scenes::cloth_grid(4)});
    init_solver(*borrower);

    const bool lender_first = GetParam();
    // A reference to the owning pointer, chosen before the other is reset, so survivor.reset()
    // below really destroys the last solver.
    std::unique_ptr<SolverInterface>& survivor = lender_first ? borrower : lender;
    (lender_first ? lender : borrower).reset();
    std::map<std::string, double> energies;
    survivor->device_compute_elastic_energy(survivor->stream(), energies);
    // The map has eight entries whichever scene survives, the cloth-only one included.
    EXPECT_EQ(energies.size(), 8u);
    std::vector<SolverInterface::Position> vertices;
    std::vector<SolverInterface::Triangle> faces;
    survivor->get_object_sim_result_by_registration_id(0, vertices, faces);
    survivor->set_object_sim_result_by_registration_id(0, vertices);
    init_solver(*survivor);  // new buffers and kernels on the shared device
    EXPECT_TRUE(survivor->is_initialized());
    survivor.reset();
    EXPECT_EQ(get_scene_params_ptr(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Facade, SolverTeardownOrder, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LenderFirst" : "BorrowerFirst"; });

// Destruction has to cope with a solver that was never set up, one with objects but no device, and
// one already cleaned up. Each has its own scope, so its destructor runs before the next begins,
// and the last check shows that none of them kept the shared parameters alive.
TEST(SolverTeardown, UninitialisedAndDeviceLessSolversTearDown) {
    { SolverInterface never_used; }
    {
        SolverInterface registered_only;
        register_objects(registered_only, two_cloths_and_a_box());
    }
    {
        SolverInterface cleaned;
        cleaned.create_device("", "cpu");
        register_objects(cleaned, two_cloths_and_a_box());
        init_solver(cleaned);
        cleaned.cleanup_device();
    }
    EXPECT_EQ(get_scene_params_ptr(), nullptr);
}
