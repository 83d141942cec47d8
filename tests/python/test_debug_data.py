# Debug and analysis data: the dicts and curves NewtonSolver hands out, on the
# records of a detected intersection and on hand-made response pairs.
import re

import numpy as np
import pytest

import qlt_py_testing

ABSENT = 4294967295
U32, F32, U8 = np.uint32, np.float32, np.uint8

# key: (dtype, shape with n pairs, C contours; None where it depends on the data)
def contour_layout(n, c):
    side = [("_vertex_ids", U32, (0,)), ("_vertex_uv", F32, (0, 2)), ("_vertex_has_uv", U8, (0,)),
            ("_vertex_is_boundary", U8, (0,)), ("_faces", U32, (0, 3)), ("_segments", F32, (0, 4))]
    layout = {"narrow_phase_list_ef": (U32, (n, 5)), "ef_pair_contour_index": (U32, (n,)),
              "ef_pair_mesh_index": (U32, (n,)), "ef_pair_pos_3d": (F32, (n, 3)), "ef_pair_pos_2d": (F32, (n, 4)),
              "ef_pair_adj_pairs_ext_prefix": (U32, (n + 1,)), "ef_pair_adj_pairs_ext_data": (U32, None),
              "intersection_contours_prefix": (U32, (c + 1,)), "intersection_contours_data": (U32, None),
              "contour_types": (U32, (c,)), "prp_debug_uv_contour_idx": (U32, (1,)),
              "prp_debug_uv_combo_idx": (U32, (1,))}
    for s in "01":
        for suffix, dtype, shape in side:
            layout[f"prp_debug_uv_side{s}{suffix}"] = (dtype, shape)
    for name, dtype, shape in [("src_uv", F32, (0, 2)), ("dst_uv", F32, (0, 2)), ("src_has_uv", U8, (0,)),
                               ("dst_has_uv", U8, (0,)), ("src_key", U32, (0,)), ("dst_key", U32, (0,)),
                               ("winding_key", U32, (0,)), ("is_valid", U8, (0,))]:
        layout[f"prp_debug_uv_hit_{name}"] = (dtype, shape)
    layout["num_pairs"] = (U32, (1,))
    layout["num_contours"] = (U32, (1,))
    return layout


def check_contour_data(d):
    """Keys in order with their dtypes and shapes; the compressed rows consistent. Returns (n, C)."""
    n, c = int(d["num_pairs"][0]), int(d["num_contours"][0])
    layout = contour_layout(n, c)
    assert list(d) == list(layout) and len(d) == 34
    for key, (dtype, shape) in layout.items():
        a = d[key]
        assert a.dtype == dtype and a.flags.c_contiguous and a.flags.owndata, key
        if shape is not None:
            assert a.shape == shape, key
    for rows in ["ef_pair_adj_pairs_ext", "intersection_contours"]:
        prefix, data = d[rows + "_prefix"], d[rows + "_data"]
        assert prefix[0] == 0 and np.all(np.diff(prefix.astype(np.int64)) >= 0) and prefix[-1] == len(data)
    assert d["prp_debug_uv_contour_idx"] is d["prp_debug_uv_combo_idx"]
    assert d["prp_debug_uv_contour_idx"].tolist() == [ABSENT]
    return n, c


def check_curves(curves):
    vertices, edges, colors = curves
    assert (vertices.dtype, edges.dtype, colors.dtype) == (F32, U32, F32)
    assert vertices.shape[1:] == (3,) and edges.shape[1:] == (2,) and colors.shape == (len(edges), 3)
    assert np.all(edges < len(vertices))


@pytest.mark.parametrize("scene, contour_type", [("crossing_squares", 6), ("box_through_cloth", 1)])
def test_a_detected_intersection_gives_one_contour_and_its_curve(scene, contour_type):
    records = qlt_py_testing.UntanglingRecords(scene, 7)
    records.detect()
    d = records.contour_data()
    n, c = check_contour_data(d)
    assert n > 3 and c == 1
    assert d["contour_types"].tolist() == [contour_type]
    assert sorted(d["intersection_contours_data"].tolist()) == list(range(n))
    assert d["ef_pair_contour_index"].tolist() == [0] * n and set(d["ef_pair_mesh_index"].tolist()) == {0, 1}
    assert np.all(d["narrow_phase_list_ef"] < len(records.step_start_positions()))
    prefix, data = d["ef_pair_adj_pairs_ext_prefix"], d["ef_pair_adj_pairs_ext_data"]
    adjacency = {(p, int(q)) for p in range(n) for q in data[prefix[p]:prefix[p + 1]]}
    assert adjacency == {(q, p) for p, q in adjacency}

    # The curve: one vertex per pair at its point, one red edge per adjacency entry.
    curves = records.curves()
    check_curves(curves)
    vertices, edges, colors = curves
    assert np.array_equal(vertices, d["ef_pair_pos_3d"])
    assert sorted(map(tuple, edges.tolist())) == sorted(adjacency)
    assert np.all(colors == [1, 0, 0])
    assert records.response_pair_data()["num_template_pairs"].tolist() == [0]


def test_rows_the_records_do_not_hold_are_absent_or_zero():
    records = qlt_py_testing.UntanglingRecords("crossing_squares", 7)
    records.detect()
    before = records.contour_data()
    n = int(before["num_pairs"][0])
    extra = records.ef_list_length() + 2 - n
    records.set_ef_count(n + extra)
    d = records.contour_data()
    assert check_contour_data(d) == (n + extra, 1)
    assert np.all(d["narrow_phase_list_ef"][-2:] == ABSENT)
    assert np.all(d["ef_pair_contour_index"][n:] == ABSENT) and np.all(d["ef_pair_mesh_index"][n:] == ABSENT)
    assert not d["ef_pair_pos_3d"][n:].any() and not d["ef_pair_pos_2d"][n:].any()
    assert np.array_equal(d["ef_pair_adj_pairs_ext_prefix"][n:], np.full(extra + 1, before["ef_pair_adj_pairs_ext_prefix"][-1]))
    assert np.array_equal(d["ef_pair_pos_3d"][:n], before["ef_pair_pos_3d"])


def test_no_pairs_gives_empty_rows_and_all_keys():
    records = qlt_py_testing.UntanglingRecords("crossing_squares", 3)
    d = records.contour_data()
    assert check_contour_data(d) == (0, 0)
    assert d["ef_pair_adj_pairs_ext_prefix"].tolist() == [0] and d["intersection_contours_prefix"].tolist() == [0]
    assert all(len(a) == 0 for a in records.curves())
    r = records.response_pair_data()
    assert r["num_template_pairs"].tolist() == [0] and r["target_point_template_pair_src"].shape == (0, 3)


RESPONSE_KEYS = [("target_point_template_pair_indices", U32, 4), ("target_point_template_pair_weights", F32, 4),
                 ("target_point_template_pair_collision_type", U32, None),
                 ("target_point_template_pair_normal", F32, 3), ("target_point_template_pair_stiff", F32, 2),
                 ("target_point_template_pair_area", F32, None), ("target_point_template_pair_src", F32, 3),
                 ("target_point_template_pair_dst", F32, 3), ("target_point_template_pairs_indices", U32, 4),
                 ("num_template_pairs", U32, None), ("num_template_pairs_indices", U32, None)]


def test_response_pairs_report_their_weights_and_points():
    records = qlt_py_testing.UntanglingRecords("crossing_squares", 3)
    x = records.step_start_positions().astype(np.float64)
    a, b = 0.25, 0.6
    # type, ids, weights, (src, dst) oracle in double precision
    cases = [(4, [0, 9, 10, 12], [1, a, b, 1 - a - b], (x[0], a * x[9] + b * x[10] + (1 - a - b) * x[12])),
             (8, [0, 1, 9, 12], [a, 1 - a, b, 1 - b], (a * x[0] + (1 - a) * x[1], b * x[9] + (1 - b) * x[12])),
             (1, [0, 0, 9, 0], [1, 0, 1, 0], (np.zeros(3), np.zeros(3))),
             (2, [0, 0, 9, 12], [1, 0, a, b], (np.zeros(3), np.zeros(3))),
             (0, [3, 4, 5, 6], [0, 0, 0, 0], (np.zeros(3), np.zeros(3)))]
    for i, (t, ids, _, _) in enumerate(cases):
        records.add_response_pair(t, ids, [0.0, 1.0, 0.0, 0.5 + i], [10.0 + i, 20.0, a, b], [ids[0], i, 512 * i + 3, 7])
    d = records.response_pair_data()
    assert list(d) == [k for k, _, _ in RESPONSE_KEYS]
    n = len(cases)
    for key, dtype, columns in RESPONSE_KEYS:
        assert d[key].dtype == dtype and d[key].shape == ((1,) if key.startswith("num") else (n,) if columns is None else (n, columns)), key
    assert d["num_template_pairs"].tolist() == [n] and d["num_template_pairs_indices"].tolist() == [n]
    assert d["target_point_template_pair_indices"].tolist() == [ids for _, ids, _, _ in cases]
    assert d["target_point_template_pair_collision_type"].tolist() == [t for t, _, _, _ in cases]
    assert np.allclose(d["target_point_template_pair_weights"], [w for _, _, w, _ in cases], atol=1e-7)
    assert np.allclose(d["target_point_template_pair_src"], [p[0] for _, _, _, p in cases], atol=1e-6)
    assert np.allclose(d["target_point_template_pair_dst"], [p[1] for _, _, _, p in cases], atol=1e-6)
    assert np.all(d["target_point_template_pair_normal"] == [0, 1, 0])
    assert d["target_point_template_pair_area"].tolist() == [0.5 + i for i in range(n)]
    assert d["target_point_template_pair_stiff"].tolist() == [[10.0 + i, 20.0] for i in range(n)]
    assert d["target_point_template_pairs_indices"].tolist() == [[ids[0], i, 512 * i + 3, 7]
                                                                 for i, (_, ids, _, _) in enumerate(cases)]


def test_material_positions_per_object_by_registration_id():
    records = qlt_py_testing.UntanglingRecords("box_through_cloth", 4)
    d = records.material_position_data()
    assert list(d) == ["global_positions", "mesh_positions"]
    g, per_object = d["global_positions"], d["mesh_positions"]
    assert g.dtype == F32 and g.shape == (16 + 8, 2)
    assert [m.shape for m in per_object] == [(16, 2), (8, 2)] and all(m.dtype == F32 for m in per_object)
    assert np.array_equal(np.concatenate(per_object), g)  # registration order is the sorted order here


@pytest.mark.parametrize("rule, message", [
    ("material", "sa_material_x size does not match the global vertex count."),
    ("prefix", "Mesh prefix/order data is inconsistent while exporting sa_material_x."),
    ("order", "Invalid sorted-to-registration mesh index while exporting sa_material_x."),
    ("range", "Invalid vertex prefix range while exporting sa_material_x.")])
def test_an_inconsistent_mesh_record_is_refused(rule, message):
    records = qlt_py_testing.UntanglingRecords("crossing_squares", 3)
    records.break_mesh(rule)
    # No `as`: a kept traceback would keep the records, and the parameter
    # record they publish, alive past the test.
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        records.material_position_data()
