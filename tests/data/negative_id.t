Vertex 0 0 0 0
Tet 0 0 1 -2 3
