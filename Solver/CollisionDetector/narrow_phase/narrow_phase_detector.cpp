/*
 * Manages the buffers and counters around the contact kernels: resets, transfers between device
 * and host, growth, and a content-based order for pairs. Kernels count on the device even when a
 * list is full; the count downloads bring those totals to the host and return whether the lists
 * were large enough. resize_buffers then works from the same host counts, so a download has to
 * come before it. Pairs found in iteration 0 form the friction head, whose length is saved and
 * which later resets and reallocations keep at the front of the list.
 */
#include "Solver/CollisionDetector/narrow_phase/narrow_phase_detector.h"

#include <algorithm>
#include <cstring>

#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "Solver/SimulationCore/scene_params.h"

namespace qlt {

using tavra::compute::Buffer;
using tavra::compute::BufferView;
using tavra::compute::Kernel1D;

// Stops with a fatal message when the record has not been set, so the other methods can use the
// reference without testing it.
CollisionData<Buffer>& NarrowPhasesDetector::dev() const {
    if (!collision_data) tavra::fatal("NarrowPhasesDetector used before its device collision record was set");
    return *collision_data;
}
CollisionData<std::vector>& NarrowPhasesDetector::host() const {
    if (!host_collision_data) tavra::fatal("NarrowPhasesDetector used before its host collision record was set");
    return *host_collision_data;
}

// The reset kernels and the vertex flag kernel are built in compile_ccd, so clear and the reset
// methods depend on this call as much as the queries do.
void NarrowPhasesDetector::compile(AsyncCompiler& compiler) {
    compile_ccd(compiler);
    compile_dcd(compiler);
    compile_friction(compiler);
    compile_friction_anchors(compiler);
    compile_energy(compiler);
    compile_construct_pervert_adj_collision_list(compiler);
    compile_make_contact_triplet(compiler);
    compile_assemble_atomic(compiler);
    compile_SpMV(compiler);
}

void NarrowPhasesDetector::unit_test(Device&, Stream&) {}

// ---- resets -----------------------------------------------------------------

void NarrowPhasesDetector::clear(Stream& stream, View<uint32_t> buffer) {
    stream << shader_reset_uint(buffer).dispatch(buffer.size());
}

// Fills the buffer with 1, not 0: get_global_toi treats a value below 1e-6 as fatal, so a zero
// fill would stop the run.
void NarrowPhasesDetector::reset_toi(Stream& stream) {
    stream << shader_reset_toi(dev().ccd_toi_buffer.view()).dispatch(dev().ccd_toi_buffer.size());
}
void NarrowPhasesDetector::reset_broadphase_count(Stream& stream) {
    clear(stream, dev().broad_phase_collision_count.view());
}
void NarrowPhasesDetector::reset_energy(Stream& stream) {
    stream << shader_reset_energy(dev().contact_energy.view()).dispatch(dev().contact_energy.size());
}
// After iteration 0 the pair counter restarts at the friction pair count instead of zero. With 120
// friction pairs, the next append gets slot 120 and records 0 to 119 stay in place. The clear has
// to be queued first, or it would wipe the restored count.
void NarrowPhasesDetector::reset_narrowphase_count(Stream& stream) {
    auto& d = dev();
    clear(stream, d.narrow_phase_collision_count.view());
    if (get_scene_params()->current_nonlinear_iter != 0)
        stream << d.narrow_phase_collision_count.view(contact::count_slot_pairs, 1)
                      .copy_from(BufferView<const uint32_t>(d.friction_pair_count.view()));
}
void NarrowPhasesDetector::reset_pervert_collision_count(Stream& stream) {
    clear(stream, dev().pervert_collision_count.view());
    clear(stream, dev().pervert_collision_count2.view());
}

// ---- downloads --------------------------------------------------------------

namespace {
// Sizes the host vector to the whole buffer and waits for the copy, so the values can be read as
// soon as this returns. Each call stalls the host until the stream has caught up.
template <typename T>
void download_all(tavra::compute::Stream& stream, const Buffer<T>& buffer, std::vector<T>& host) {
    host.resize(buffer.size());
    stream << buffer.copy_to(host) << tavra::compute::synchronize();
}
}  // namespace

// Copies as many counters as the host vector holds, so the device buffer must be at least that
// long.
void NarrowPhasesDetector::upload_broadphase_collision_count(Stream& stream) {
    const auto& h = host().broad_phase_collision_count;
    stream << dev().broad_phase_collision_count.view(0, h.size()).copy_from(std::span<const uint32_t>(h))
           << tavra::compute::synchronize();
}

// Returns false when a candidate list is too short for its count. A candidate takes two words,
// hence the halved sizes: a list of 100 words holds 50 candidates, and a count of 51 fails. The
// counts are on the host either way, ready for resize_buffers.
bool NarrowPhasesDetector::download_broadphase_collision_count(Stream& stream) {
    auto& d = dev();
    auto& h = host();
    download_all(stream, d.broad_phase_collision_count, h.broad_phase_collision_count);
    const auto& b = h.broad_phase_collision_count;
    return d.broad_phase_list_vf.size() / 2 >= b[2] && d.broad_phase_list_ee.size() / 2 >= b[3] &&
           d.broad_phase_list_ef.size() / 2 >= b[4];
}

// The same check for the narrow phase. Each edge-face pair needs a place in two lists, so the
// shorter one decides.
bool NarrowPhasesDetector::download_narrowphase_collision_count(Stream& stream) {
    auto& d = dev();
    auto& h = host();
    download_all(stream, d.narrow_phase_collision_count, h.narrow_phase_collision_count);
    const auto& n = h.narrow_phase_collision_count;
    const auto& t = d.contact_triplet_data;
    return d.narrow_phase_list.size() >= n[contact::count_slot_pairs] &&
           std::min(d.narrow_phase_list_ef.size(), d.narrow_phase_list_ef_indices.size()) >=
               n[contact::count_slot_ef_pairs] &&
           t.sa_cgA_contact_offdiag_triplet_indices.size() >= n[contact::count_slot_adjacency] &&
           t.sa_cgA_contact_offdiag_triplet.size() >= n[contact::count_slot_triplets];
}

// Fixes the length of the friction head at the end of iteration 0's pair search; later calls
// return at once. It must run after the queries have appended their pairs and before the next
// reset_narrowphase_count, which reads the saved value.
void NarrowPhasesDetector::snapshot_friction_pair_count(Stream& stream) {
    if (get_scene_params()->current_nonlinear_iter != 0) return;
    auto& d = dev();
    auto& h = host();
    stream << d.friction_pair_count.view().copy_from(
        BufferView<const uint32_t>(d.narrow_phase_collision_count.view(contact::count_slot_pairs, 1)));
    // The vector is sized before the copy is queued because the copy writes into it. Nothing waits
    // here, so the host value is valid only after a later synchronize.
    h.friction_pair_count.resize(d.friction_pair_count.size());
    stream << d.friction_pair_count.copy_to(h.friction_pair_count);
}

// Returns the first two energy entries, so the buffer needs at least two elements.
std::pair<float, float> NarrowPhasesDetector::download_energy(Stream& stream) {
    download_all(stream, dev().contact_energy, host().contact_energy);
    return {host().contact_energy[0], host().contact_energy[1]};
}

// Relies on the host pair count, so download_narrowphase_collision_count must have run and found
// the list large enough; otherwise the view would reach past its end.
void NarrowPhasesDetector::download_narrow_phase_list(Stream& stream) {
    auto& d = dev();
    auto& h = host();
    const uint32_t n = h.narrow_phase_collision_count[contact::count_slot_pairs];
    if (n == 0) return;
    // The host vectors grow but do not shrink, so entries from n onward can be left over from an
    // earlier, longer list. Use the pair count as the bound, not size().
    if (h.narrow_phase_list.size() < n) h.narrow_phase_list.resize(n);
    if (h.narrow_phase_list_indices.size() < n) h.narrow_phase_list_indices.resize(n);
    stream << d.narrow_phase_list.view(0, n).copy_to(h.narrow_phase_list)
           << d.narrow_phase_list_indices.view(0, n).copy_to(h.narrow_phase_list_indices)
           << tavra::compute::synchronize();
}

// Writes the first n host records back over the same device slots, so the host list must keep the
// order it was downloaded in. The copy is queued without a wait.
void NarrowPhasesDetector::upload_spd_narrowphase_list(Stream& stream) {
    const uint32_t n = host().narrow_phase_collision_count[contact::count_slot_pairs];
    if (n == 0) return;
    stream << dev().narrow_phase_list.view(0, n).copy_from(host().narrow_phase_list);
}

void NarrowPhasesDetector::download_contact_triplet(Stream& stream) {
    auto& d = dev().contact_triplet_data.sa_cgA_contact_offdiag_triplet;
    auto& h = host().contact_triplet_data.sa_cgA_contact_offdiag_triplet;
    const uint32_t m = host().narrow_phase_collision_count[contact::count_slot_triplets];
    if (h.size() != d.size()) {
        h.assign(d.size(), MatrixTriplet3x3{});
        tavra::log_info("Resize host contact triplet buffer to {}", d.size());
    }
    // Zero is kept out because m - 1 would wrap around in unsigned arithmetic.
    if (m != 0) {
        // Rounds up to whole blocks of 256 triplets: 1 and 256 both give 256, while 257 gives 512.
        // The padding of the last block is thus copied along with its triplets.
        const uint32_t blocks = ((m - 1) & ~0xFFu) + 256u;
        stream << d.view(0, blocks).copy_to(h);
    }
    stream.synchronize();
}

// Queues no copy of its own: the time of impact must already have been sent to the host record,
// and the synchronize completes that transfer before the read. A value below 1e-6 ends the run, as
// the step could hardly advance.
float NarrowPhasesDetector::get_global_toi(Stream& stream) {
    stream.synchronize();
    const float toi = host().ccd_toi_buffer.at(0);
    if (double(toi) < 1e-6) tavra::fatal("  small toi : {}", toi);
    return toi;
}

// ---- utility shaders and growth ---------------------------------------------

void NarrowPhasesDetector::compile_ccd(AsyncCompiler& compiler) {
    shader_reset_toi = compiler.compile(Kernel1D{[](uint32_t i, View<float> b) { b[i] = 1.0f; }});
    shader_reset_uint = compiler.compile(Kernel1D{[](uint32_t i, View<uint32_t> b) { b[i] = 0u; }});
    shader_reset_energy = compiler.compile(Kernel1D{[](uint32_t i, View<float> b) { b[i] = 0.0f; }});
    // The mask clears bit 6 (0x40) and leaves the other property bits as they are.
    shader_clear_vertex_flag =
        compiler.compile(Kernel1D{[](uint32_t i, View<VertexProperty> b) { b[i].value &= 0xffffffbfu; }});
    compile_ccd_queries(compiler);
}

namespace {

// The size is cut down to whole mebibytes, so 1,000,000 elements of 8 bytes are logged as 7 MB.
void log_resize(const char* name, size_t from, uint64_t size, size_t element_bytes) {
    tavra::log_info("Resize buffer {} : from {} (< 2*CurrMax = {}) to {} ({} MB)", name, from, size, size,
                    (size * element_bytes) >> 20);
}

// Twice the request (64-bit arithmetic), refused beyond 2 GiB per buffer.
template <typename T>
void grow_collision_buffer(const tavra::compute::Device& device, Buffer<T>& buffer, uint64_t request,
                           const char* name) {
    // A buffer that just fits is kept, and a request of zero does nothing. With 60 elements
    // present, a request for 100 allocates 200.
    if (buffer.size() >= request) return;
    const uint64_t cap = (uint64_t(1) << 31) / sizeof(T);
    const uint64_t size = 2 * request;
    // The limit applies to the doubled size, so a request above half the cap is refused even if it
    // would fit by itself.
    if (size > cap)
        tavra::fatal("Buffer {} requests {} elements ({} bytes), exceeding the 2 GiB per-buffer limit before allocation.",
                     name, size, size * sizeof(T));
    log_resize(name, buffer.size(), size, sizeof(T));
    // The old buffer is released before the new one is created, so the two need not fit in memory
    // together. Its contents are lost, and views taken earlier no longer apply.
    buffer.release();
    buffer = device.create_buffer<T>(size);
}

}  // namespace

// Brings the device lists up to the last downloaded counts. Most lists lose their contents when
// they grow and must be filled again by their pass; the friction head in the pair, index and
// anchor lists is carried over through host memory.
void NarrowPhasesDetector::resize_buffers(Device& device, Stream& stream) {
    auto& d = dev();
    auto& h = host();
    // A counter the host vector does not have yet counts as zero and asks for no growth. The
    // 64-bit result lets later doubling go past 32 bits: 3,000,000,000 becomes 6,000,000,000
    // without wrapping.
    auto count = [](const std::vector<uint32_t>& v, size_t k) { return k < v.size() ? uint64_t(v[k]) : 0u; };
    const auto& B = h.broad_phase_collision_count;
    const auto& N = h.narrow_phase_collision_count;
    auto& t = d.contact_triplet_data;

    // A list that holds its count is never reallocated here: a later
    // proximity pass may read the candidates the last CCD sweep left in it.
    grow_collision_buffer(device, d.broad_phase_list_vf, 2 * count(B, 2), "broad_phase_list_vf");
    grow_collision_buffer(device, d.broad_phase_list_ee, 2 * count(B, 3), "broad_phase_list_ee");

    // The pair list and its index list grow together; after iteration 0 the
    // friction head comes back to the same positions.
    const uint64_t pairs = count(N, contact::count_slot_pairs);
    if (d.narrow_phase_list.size() < pairs) {
        const uint64_t size = 2 * pairs;
        // Exactly 2^24 pairs still pass, which doubles to 2^25 records; one more is fatal.
        if (pairs > 0x1000000u)
            tavra::fatal(
                "Buffer narrow_phase_list requests {} elements ({} bytes), exceeding the 2 GiB per-buffer limit before "
                "allocation.",
                size, size * sizeof(CollisionPair::CollisionPairTemplate));
        log_resize("narrow_phase_list", d.narrow_phase_list.size(), size, sizeof(CollisionPair::CollisionPairTemplate));
        log_resize("narrow_phase_list_indices", d.narrow_phase_list_indices.size(), size, sizeof(uint2));
        // In iteration 0 there is no head to save, since the counter starts at zero and the pairs
        // are written anew.
        const uint32_t head =
            get_scene_params()->current_nonlinear_iter != 0 && !h.friction_pair_count.empty() ? h.friction_pair_count[0]
                                                                                                : 0u;
        // The wait is essential: the head must have reached the host before the old buffers are
        // released below.
        if (head != 0) {
            head_records_.resize(head);
            head_indices_.resize(head);
            stream << d.narrow_phase_list.view(0, head).copy_to(head_records_)
                   << d.narrow_phase_list_indices.view(0, head).copy_to(head_indices_)
                   << tavra::compute::synchronize();
        }
        d.narrow_phase_list.release();
        d.narrow_phase_list_indices.release();
        d.narrow_phase_list = device.create_buffer<CollisionPair::CollisionPairTemplate>(size);
        d.narrow_phase_list_indices = device.create_buffer<uint2>(size);
        // This copy back is only queued. The staging vectors outlive the function, so their memory
        // is still there when the stream gets to it.
        if (head != 0)
            stream << d.narrow_phase_list.view(0, head).copy_from(head_records_)
                   << d.narrow_phase_list_indices.view(0, head).copy_from(head_indices_);
    }

    // Every later iteration reads the friction head's anchors.
    if (d.narrow_phase_list_anchor.size() < d.narrow_phase_list.size()) {
        // The anchors are saved separately because this branch compares them with the pair list's
        // present size and can run even when that list did not grow just now.
        const uint32_t head =
            get_scene_params()->current_nonlinear_iter != 0 && !h.friction_pair_count.empty() ? h.friction_pair_count[0]
                                                                                                : 0u;
        if (head != 0) {
            head_anchors_.resize(head);
            stream << d.narrow_phase_list_anchor.view(0, head).copy_to(head_anchors_) << tavra::compute::synchronize();
        }
        log_resize("narrow_phase_list_anchor", d.narrow_phase_list_anchor.size(), d.narrow_phase_list.size(),
                   sizeof(float3));
        d.narrow_phase_list_anchor.release();
        // Takes the pair list's length exactly, without doubling again, so that each pair slot has
        // an anchor slot.
        d.narrow_phase_list_anchor = device.create_buffer<float3>(d.narrow_phase_list.size());
        if (head != 0) stream << d.narrow_phase_list_anchor.view(0, head).copy_from(head_anchors_);
    }

    // Rewritten by every per-pair pass: grown without keeping its contents.
    grow_collision_buffer(device, d.narrow_phase_list_block, pairs, "narrow_phase_list_block");

    // The three adjacency arrays share one count and are grown by the same request.
    const uint64_t entries = count(N, contact::count_slot_adjacency);
    grow_collision_buffer(device, t.sa_triplet_info, entries, "sa_triplet_info");
    grow_collision_buffer(device, t.sa_cgA_contact_offdiag_triplet_indices, entries,
                          "sa_cgA_contact_offdiag_triplet_indices");
    grow_collision_buffer(device, t.sa_cgA_contact_offdiag_triplet_indices2, entries,
                          "sa_cgA_contact_offdiag_triplet_indices2");
    // 256 spare triplets hold the padding of the last block.
    grow_collision_buffer(device, t.sa_cgA_contact_offdiag_triplet, count(N, contact::count_slot_triplets) + 256,
                          "sa_cgA_contact_offdiag_triplet");
    grow_collision_buffer(device, d.broad_phase_list_ef, 2 * count(B, 4), "broad_phase_list_ef");
    // Both edge-face lists use the same count, matching the check on the shorter one in
    // download_narrowphase_collision_count.
    grow_collision_buffer(device, d.narrow_phase_list_ef, count(N, contact::count_slot_ef_pairs),
                          "narrow_phase_list_ef");
    grow_collision_buffer(device, d.narrow_phase_list_ef_indices, count(N, contact::count_slot_ef_pairs),
                          "narrow_phase_list_ef_indices");
}

// Type, then the four vertex indices, then the records' bytes: an order that
// depends only on the pairs' contents.
bool contact_pair_less(const CollisionPair::CollisionPairTemplate& a, const CollisionPair::CollisionPairTemplate& b) {
    const uint32_t ta = a.get_collision_type(), tb = b.get_collision_type();
    if (ta != tb) return ta < tb;
    // The mask removes the other bits of each index word before comparing. For equal types,
    // vertices (3, 5, 20, 21) come before (3, 7, 8, 9), decided at the second index.
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t ia = a.indices[k] & CollisionPair::CollisionPairTemplate::mask_vertex_index;
        const uint32_t ib = b.indices[k] & CollisionPair::CollisionPairTemplate::mask_vertex_index;
        if (ia != ib) return ia < ib;
    }
    // Separates pairs with the same type and vertices by raw bytes, which is a fixed order but not
    // a numeric one for the floats. Identical records give false both ways, as std::sort requires.
    return std::memcmp(&a, &b, sizeof(a)) < 0;
}

// Fills order with positions in the host pair list and leaves the records where they are: order[0]
// is the position of the smallest pair. The list and its count must have been downloaded first.
// Device threads take slots in varying order, so sorting by content gives the same sequence for
// the same set of pairs.
void NarrowPhasesDetector::sort_pair_indices(std::vector<uint32_t>& order) const {
    const auto& h = host();
    const uint32_t count = h.narrow_phase_collision_count[contact::count_slot_pairs];
    order.resize(count);
    for (uint32_t i = 0; i < count; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return contact_pair_less(h.narrow_phase_list[a], h.narrow_phase_list[b]);
    });
}

}  // namespace qlt
