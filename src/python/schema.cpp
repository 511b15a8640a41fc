// The Schema class: an in-memory builder of field declarations for
// Dataset.create. Every add_* call takes the exclusive borrow, converts its
// arguments in signature order, builds the whole field and inserts it.
#include "python/classes.h"
#include "core/echo.h"
#include "python/convert.h"

#include "core/debug.h"
#include "core/multihash.h"
#include "protocol/registry/embedding_identity.h"
#include "protocol/track/geometry.h"

namespace kelvora {
namespace {

// Both accessors return references into the Python object and check nothing: `self` must really be
// a Schema, and the caller must hold the borrow that fits its use, exclusive to change the fields
// and shared to read them.
Schema& value_of(PyObject* self) { return object_value<Schema>(self); }
BorrowFlag& borrow_of(PyObject* self) { return object_borrow<Schema>(self); }

// Takes a new reference to the shared None object, since the caller of a method owns what it
// returns.
PyResult<PyRef> none() { return PyRef::borrow(Py_None); }

// The common last step of the add_* methods. It takes no borrow itself and relies on the exclusive
// one its caller holds. A field that add_field refuses becomes a ValueError; success becomes the
// None that Python sees.
PyResult<PyRef> insert(PyObject* self, std::string name, FieldKind kind, bool required) {
  auto r = value_of(self).add_field(SchemaField{std::move(name), required, std::move(kind)});
  if (!r) return std::unexpected(PyErr::value_error(r.error().display()));
  return none();
}

// add_image, add_audio and add_video.
template <FieldKindId K>
PyResult<PyRef> add_media(PyObject* self, const BoundArgs& a) {
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  std::string name = KV_TRY(a.get(0, py_convert::text, "str"));
  // Chosen at compile time. The last branch catches everything that is neither Image nor Audio, so
  // a further media kind instantiated from this template would get "mp4" unless a case is added.
  constexpr const char* kDefaultMime = K == FieldKindId::Image ? "jpeg" : K == FieldKindId::Audio ? "wav" : "mp4";
  std::string mime = KV_TRY(a.get_or(1, py_convert::text, "str", std::string(kDefaultMime)));
  bool required = KV_TRY(a.get_or(2, py_convert::boolean, "bool", true));
  // An omitted chunk_size or pack_items stays an empty optional and is stored as such, which keeps
  // "not given" distinct from an explicit number.
  std::optional<uint64_t> chunk_size = KV_TRY(a.get_opt(3, py_convert::u64));
  std::optional<uint32_t> pack_items = KV_TRY(a.get_opt(4, py_convert::u32));
  // Filled by position, so the order here has to follow the member order of Media: mime,
  // chunk_size, pack_items.
  FieldKind::Media<K> media{std::move(mime), chunk_size, pack_items};
  return insert(self, std::move(name), FieldKind(std::move(media)), required);
}

PyResult<PyRef> add_video_item(PyObject* self, const BoundArgs& a) {
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  std::string name = KV_TRY(a.get(0, py_convert::text, "str"));
  std::string codec = KV_TRY(a.get_or(1, py_convert::text, "str", std::string("h264")));
  // The field is always inserted as not required, and the signature offers no argument to change
  // that. The codec word is passed on as given.
  return insert(self, std::move(name), FieldKind(FieldKind::VideoItem{std::move(codec)}), false);
}

PyResult<PyRef> add_geometry(PyObject* self, const BoundArgs& a) {
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  std::string name = KV_TRY(a.get(0, py_convert::text, "str"));
  std::string family = KV_TRY(a.get(1, py_convert::text, "str"));
  // Parsed before the insert, so an unknown family raises ValueError and leaves the schema as it
  // was.
  auto parsed = GeometryFamily::from_text(family);
  if (!parsed) return std::unexpected(PyErr::value_error(parsed.error().display()));
  return insert(self, std::move(name), FieldKind(FieldKind::Geometry{*parsed}), false);
}

// `what` names the argument in the message, as in "compressor multihash: ...", because
// add_embedding parses two addresses and the caller has to know which one was refused.
PyResult<Multihash> multihash_arg(const std::vector<uint8_t>& bytes, std::string_view what) {
  auto h = Multihash::from_bytes(bytes);
  if (!h) return std::unexpected(PyErr::value_error(std::string(what) + " multihash: " + h.error().display()));
  return *h;
}

// Works in three stages: convert all ten arguments, check the spec and the two addresses, then
// change the schema. Every check comes before the insert, so a refused argument leaves no
// half-declared field behind.
PyResult<PyRef> add_embedding(PyObject* self, const BoundArgs& a) {
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  std::string name = KV_TRY(a.get(0, py_convert::text, "str"));
  uint32_t dim = KV_TRY(a.get(1, py_convert::u32, "int"));
  std::string algorithm = KV_TRY(a.get_or(2, py_convert::text, "str", std::string(Schema::kDefaultEmbeddingAlgorithm)));
  bool required = KV_TRY(a.get_or(3, py_convert::boolean, "bool", true));
  std::optional<uint32_t> lsh_bits = KV_TRY(a.get_opt(4, py_convert::u32));
  std::optional<std::vector<uint8_t>> compressor = KV_TRY(a.get_opt(5, py_convert::bytes));
  std::optional<std::vector<uint8_t>> spatial_index = KV_TRY(a.get_opt(6, py_convert::bytes));
  bool rerank = KV_TRY(a.get_or(7, py_convert::boolean, "bool", false));
  std::optional<uint64_t> bucket_max_bytes = KV_TRY(a.get_opt(8, py_convert::u64));
  std::optional<std::vector<uint8_t>> embed_spec_bytes = KV_TRY(a.get_opt(9, py_convert::bytes));

  std::optional<EmbeddingSpec> embed_spec;
  if (embed_spec_bytes) {
    auto spec = EmbeddingSpec::decode(*embed_spec_bytes);
    if (!spec) return std::unexpected(PyErr::value_error("embed_spec: " + spec.error().display()));
    // The dimension is declared twice, in `dim` and inside the encoded spec, and the two must
    // agree. With dim=512 and a spec of 768 the call raises ValueError naming both numbers, and
    // the field is not added.
    if (spec->dim() != dim) {
      return std::unexpected(PyErr::value_error("embedding field " + echo_quoted(name) + " declares dim " + std::to_string(dim) +
                                                " but embed_spec declares dim " + std::to_string(spec->dim())));
    }
    embed_spec = std::move(*spec);
  }
  FieldKind::Embedding e;
  e.dim = dim;
  e.algorithm = std::move(algorithm);
  e.lsh_bits = lsh_bits;
  // The addresses are parsed after the spec, so when both are bad the spec is reported. An omitted
  // address leaves its member at its default.
  if (compressor) e.compressor = KV_TRY(multihash_arg(*compressor, "compressor"));
  if (spatial_index) e.spatial_index = KV_TRY(multihash_arg(*spatial_index, "spatial_index"));
  e.rerank = rerank;
  e.bucket_max_bytes = bucket_max_bytes;
  // `name` is copied here, not moved as in the other add_* methods, because attach_embed_spec
  // below still needs it to find the field just inserted.
  KV_TRY(insert(self, name, FieldKind(std::move(e)), required));
  if (embed_spec) {
    // Cannot fail after the checks above; if it did, the field stays.
    auto r = value_of(self).attach_embed_spec(name, std::move(*embed_spec));
    if (!r) return std::unexpected(PyErr::value_error(r.error().display()));
  }
  return none();
}

PyResult<PyRef> add_array(PyObject* self, const BoundArgs& a) {
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  py_convert::AddArrayArgs args = KV_TRY(py_convert::add_array_args(a, true));
  auto kind = py_convert::array_descriptor_from_args(args.descriptor());
  // The error of this helper is already message text, so it goes into the ValueError as it is,
  // without the display() call used elsewhere.
  if (!kind) return std::unexpected(PyErr::value_error(std::move(kind.error())));
  // The name is moved out of `args` only now that the descriptor has been built from the same
  // object.
  return insert(self, std::move(args.name), std::move(*kind), args.required);
}

// The scalar type is a template parameter because a method table entry holds a plain function
// pointer with no room for extra data; each type in the table thus gets a function of its own.
template <ScalarType::Value V>
PyResult<PyRef> add_scalar(PyObject* self, const BoundArgs& a) {
  Borrow borrow = KV_TRY(Borrow::exclusive(borrow_of(self)));
  std::string name = KV_TRY(a.get(0, py_convert::text, "str"));
  bool required = KV_TRY(a.get_or(1, py_convert::boolean, "bool", true));
  return insert(self, std::move(name), FieldKind(FieldKind::Scalar{ScalarType(V)}), required);
}

// The first line of each text is the signature Python shows. The positions read in the method
// bodies count its parameters after $self: in add_embedding, dim is 1 and embed_spec is 9. The
// defaults are written here and again in the bodies, so a reordered parameter or a changed default
// must be edited in both places.
constexpr MethodDef kSchemaMethods[] = {
    {"add_geometry($self, name, family)\n--\n\n"
     "Declare a geometry field of family \"point\", \"splat\" or \"mesh\" (never required).",
     CallKind::Args, add_geometry, LockWhileBlocking::NotBlocking},
    {"add_image($self, name, mime=\"jpeg\", required=True, chunk_size=None, pack_items=None)\n--\n\n"
     "Declare an image field; chunk_size splits payloads into chunks, pack_items bundles small ones.",
     CallKind::Args, add_media<FieldKindId::Image>, LockWhileBlocking::NotBlocking},
    {"add_audio($self, name, mime=\"wav\", required=True, chunk_size=None, pack_items=None)\n--\n\n"
     "Declare an audio field; chunk_size splits payloads into chunks, pack_items bundles small ones.",
     CallKind::Args, add_media<FieldKindId::Audio>, LockWhileBlocking::NotBlocking},
    {"add_video($self, name, mime=\"mp4\", required=True, chunk_size=None, pack_items=None)\n--\n\n"
     "Declare a video field; chunk_size splits payloads into chunks, pack_items bundles small ones.",
     CallKind::Args, add_media<FieldKindId::Video>, LockWhileBlocking::NotBlocking},
    {"add_video_item($self, name, codec=\"h264\")\n--\n\n"
     "Declare a field of CMAF video items (never required).",
     CallKind::Args, add_video_item, LockWhileBlocking::NotBlocking},
    {"add_embedding($self, name, dim, algorithm=\"kelvora.lsh-cosine\", required=True, lsh_bits=None, "
     "compressor=None, spatial_index=None, rerank=False, bucket_max_bytes=None, embed_spec=None)\n--\n\n"
     "Declare an embedding field of `dim` 32-bit floats. compressor and spatial_index are 33-byte\n"
     "addresses of published objects; embed_spec is a canonical EmbeddingSpec of the same dim.",
     CallKind::Args, add_embedding, LockWhileBlocking::NotBlocking},
    {"add_array($self, name, dtype, shape, endianness=\"little\", layout=\"c\", codec=\"raw\", "
     "semantic_type=\"none\", units=\"none\", frame=\"none\", axis_order=\"none\", track_kind=\"event\", "
     "object_kind=\"unbucketed\", required=True, family=\"dense-array\")\n--\n\n"
     "Declare a typed-array field: a dense array, a ragged array or a CSR sparse matrix.",
     CallKind::Args, add_array, LockWhileBlocking::NotBlocking},
    {"add_scalar_categorical($self, name, required=True)\n--\n\n"
     "Declare a low-cardinality text field (bitmap indexed).",
     CallKind::Args, add_scalar<ScalarType::Categorical>, LockWhileBlocking::NotBlocking},
    {"add_scalar_bool($self, name, required=True)\n--\n\nDeclare a boolean field.", CallKind::Args,
     add_scalar<ScalarType::Bool>, LockWhileBlocking::NotBlocking},
    {"add_scalar_int($self, name, required=True)\n--\n\nDeclare a signed 64-bit integer field.", CallKind::Args,
     add_scalar<ScalarType::Int>, LockWhileBlocking::NotBlocking},
    {"add_scalar_float($self, name, required=True)\n--\n\nDeclare a 64-bit float field.", CallKind::Args,
     add_scalar<ScalarType::Float>, LockWhileBlocking::NotBlocking},
    {"add_scalar_string($self, name, required=True)\n--\n\nDeclare a free-text field (B-tree indexed).", CallKind::Args,
     add_scalar<ScalarType::String>, LockWhileBlocking::NotBlocking},
    {"add_scalar_timestamp($self, name, required=True)\n--\n\n"
     "Declare a timestamp field: signed 64-bit nanoseconds since the UNIX epoch.",
     CallKind::Args, add_scalar<ScalarType::Timestamp>, LockWhileBlocking::NotBlocking},
};

const ArgSpec& new_spec() {
  // A function-local static is built on the first call, with initialisation that is safe across
  // threads, and then reused, so the signature is parsed once.
  static const ArgSpec spec = ArgSpec::from_text_signature("__new__()", "Schema");
  return spec;
}

PyObject* schema_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyRef> {
    // The signature has no parameters, so binding serves only to refuse any argument given, and
    // its result is dropped. This comes before the allocation, so a refused call creates no
    // object.
    KV_TRY(bind_arguments(new_spec(), args, kwargs));
    // Allocates from the `type` passed in, not from a fixed Schema class, so that a Python
    // subclass gets instances of its own type.
    return alloc_object(reinterpret_cast<PyObject*>(type), Schema());
  });
}

PyObject* schema_repr(PyObject* self) {
  return guarded([&]() -> PyResult<PyRef> {
    // Held for the whole loop, because fields() is read in place and an add_* call must not change
    // it meanwhile.
    Borrow borrow = KV_TRY(Borrow::shared(borrow_of(self)));
    std::string out = "Schema(fields=[";
    bool first = true;
    for (const SchemaField& f : value_of(self).fields()) {
      if (!first) out += ", ";
      first = false;
      // Only names are shown, not kinds or flags. An empty schema prints as Schema(fields=[]), and
      // two fields give their two names separated by one comma and a space.
      out += debug_string(f.name);
    }
    out += "])";
    // The length is passed explicitly, so the text is not cut at a zero byte. The call returns a
    // new reference or null, hence steal and the check below.
    PyRef s = PyRef::steal(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
    if (!s) return std::unexpected(PyErr::fetch());
    return s;
  });
}

}  // namespace

// Ties the functions above to the Python type. There is no init slot, so schema_new is the place
// where constructor arguments are checked. The instance size must be that of SchemaObject, since
// the C++ value lives inside the Python object, and the dealloc slot must be instantiated for the
// same Schema type.
ClassSpec schema_class_spec() {
  return ClassSpec{
      "builtins.Schema",
      "Schema()\n--\n\n"
      "An additive builder of a dataset's fields, handed to `Dataset.create`.\n"
      "Each add_* call declares one field; names must be unique.\n\n"
      "    schema = Schema()\n"
      "    schema.add_image(\"frame\")\n"
      "    schema.add_embedding(\"clip\", dim=512)\n"
      "    schema.add_scalar_int(\"label\")\n",
      static_cast<int>(sizeof(SchemaObject)),
      {
          {Py_tp_new, reinterpret_cast<void*>(&schema_new)},
          {Py_tp_repr, reinterpret_cast<void*>(&schema_repr)},
          {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_object<Schema>)},
          {Py_tp_methods, method_table<kSchemaMethods>("Schema")},
      },
  };
}

PyResult<Schema> schema_from_py(PyObject* obj) {
  PyObject* type = KV_TRY(type_object(ClassId::Schema));
  // Subclasses of Schema are accepted too. The result has three cases: -1 means the check itself
  // raised, and that exception is fetched and passed on; 0 gives the wrong-type error; 1
  // continues.
  int is = PyObject_IsInstance(obj, type);
  if (is < 0) return std::unexpected(PyErr::fetch());
  if (is == 0) return std::unexpected(py_convert::not_an_instance(obj, "Schema"));
  // Must follow the instance check, because borrow_of treats the object's memory as a Schema
  // without looking at its type.
  Borrow borrow = KV_TRY(Borrow::shared(borrow_of(obj)));
  // Returns a copy, made while the shared borrow is still held. Later add_* calls on the Python
  // object therefore do not add fields to the schema the caller received.
  return value_of(obj);
}

}  // namespace kelvora
