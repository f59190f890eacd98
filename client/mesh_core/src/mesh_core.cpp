// Anchor so the library always has an object file.
namespace vq::mesh {
int mesh_core_anchor = 0;
}
