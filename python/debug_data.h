#pragma once
// What NewtonSolver's debug and analysis methods hand to a script: copies of
// host records as new C-ordered NumPy arrays (uint32, float32, uint8) in
// dicts and tuples; nothing returned shares memory with the solver. 4294967295
// in a uint32 array marks an absent index.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "Solver/CollisionDetector/untangling/intersections/intersection_curves.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

namespace qlt::python {

namespace py = pybind11;

// {"global_positions": (V, 2) float32 material-space positions in global
// vertex order, "mesh_positions": one (n, 2) array per object at the index of
// its registration id}. An inconsistent mesh record raises RuntimeError.
py::dict material_position_data(const MeshData<std::vector>& mesh);

// (curve_vertices (P, 3) float32, curve_edges (E, 2) uint32,
// curve_edge_colors (E, 3) float32).
py::tuple visualize_curves(const std::vector<CurvePoint>& vertices, const std::vector<CurveEdge>& edges,
                           const std::vector<CurvePoint>& colors);

// The EF pairs of the last detection (n = narrow-phase count 1) with their
// contour, side, points, adjacency and the contours, in 34 keys. Rows a
// shorter source list has no entry for hold 4294967295 or zeros.
py::dict intersection_contour_data(const CollisionData<std::vector>& collision,
                                   const UntanglingData<std::vector>& untangling);

// The PRP response pairs of the last pass: ids, type, weights, normal,
// stiffness, area and the two points each connects at the step-start
// positions, then the index records, in 11 keys.
py::dict response_pair_data(const UntanglingData<std::vector>& untangling, const SimulationData<std::vector>& sim);

}  // namespace qlt::python
