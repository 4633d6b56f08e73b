/*
 * Turns a ModelSpec into model file bytes in two stages: write() builds a tree of FbTable values,
 * and FbWriter serialises the tree depth first. Fields are addressed by their index in the TFLite
 * schema, so the numbers given to set() must match it. The builder does not check that a spec
 * makes sense, which lets tests describe broken models by editing flat_model().
 */
#pragma once
// Writes small TFLite flatbuffers for the loader tests: tables before their
// children, so every reference points forward as the format wants.
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qev::media::test {

// Declared early because tables contain fields and fields contain tables; the vector and the
// shared_ptr hold the still incomplete type.
struct FbTable;
struct FbInts {
  std::vector<std::int32_t> values;
};
struct FbBytes {
  std::vector<std::uint8_t> values;
};
struct FbString {
  std::string value;
};
struct FbTables {
  std::vector<FbTable> values;
};
struct FbScalar {
  std::int32_t value;
};
using FbField = std::variant<FbScalar, FbInts, FbBytes, FbString, std::shared_ptr<FbTable>, FbTables>;

struct FbTable {
  std::vector<std::pair<std::uint32_t, FbField>> fields;
  // Fields are written in the order of the set() calls. If an index is set twice, both values are
  // written and the vtable points at the later one.
  FbTable& set(std::uint32_t i, FbField f) {
    fields.emplace_back(i, std::move(f));
    return *this;
  }
};

class FbWriter {
 public:
  // The first four bytes hold the offset of the root table, patched in once its position is known.
  std::vector<std::uint8_t> finish(const FbTable& root) {
    out_.assign(4, 0);
    const std::size_t pos = table(root);
    patch(0, static_cast<std::uint32_t>(pos));
    return out_;
  }

 private:
  void put32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void patch(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Writes the vtable, the table with four bytes per field, then the children. The result is the
  // position of the table, not of its vtable, because that is what references must point at.
  std::size_t table(const FbTable& t) {
    std::uint32_t max_field = 0;
    // The vtable needs a slot for each index up to the highest in use; a slot left at 0 means the
    // field is absent. With fields 1 and 3 set it takes 4 + 2 * 4 = 12 bytes.
    for (const auto& [i, f] : t.fields) max_field = std::max(max_field, i + 1);
    const std::size_t vt = out_.size();
    const std::uint16_t vt_len = static_cast<std::uint16_t>(4 + 2 * max_field);
    for (std::uint32_t i = 0; i < vt_len; i += 2) out_.insert(out_.end(), {0, 0});
    // The low byte is enough for up to 125 fields.
    out_[vt] = static_cast<std::uint8_t>(vt_len);
    const std::size_t pos = out_.size();
    // A table starts with the distance back to its vtable.
    put32(static_cast<std::uint32_t>(pos - vt));
    std::vector<std::pair<std::size_t, const FbField*>> refs;
    for (const auto& [i, f] : t.fields) {
      const std::size_t at = out_.size();
      const auto off = static_cast<std::uint16_t>(at - pos);
      out_[vt + 4 + 2 * i] = static_cast<std::uint8_t>(off);
      out_[vt + 5 + 2 * i] = static_cast<std::uint8_t>(off >> 8);
      if (const auto* s = std::get_if<FbScalar>(&f)) {
        put32(static_cast<std::uint32_t>(s->value));
      } else {
        // Children cannot be written yet, since the fields of this table must stay together; a
        // zero holds the place.
        put32(0);
        refs.emplace_back(at, &f);
      }
    }
    // Offsets count from the field that holds them. Positions are kept instead of pointers because
    // child() grows out_.
    for (const auto& [at, f] : refs) patch(at, static_cast<std::uint32_t>(child(*f) - at));
    return pos;
  }
  std::size_t child(const FbField& f) {
    const std::size_t pos = out_.size();
    if (const auto* v = std::get_if<FbInts>(&f)) {
      put32(static_cast<std::uint32_t>(v->values.size()));
      for (auto x : v->values) put32(static_cast<std::uint32_t>(x));
    } else if (const auto* b = std::get_if<FbBytes>(&f)) {
      put32(static_cast<std::uint32_t>(b->values.size()));
      out_.insert(out_.end(), b->values.begin(), b->values.end());
    } else if (const auto* s = std::get_if<FbString>(&f)) {
      put32(static_cast<std::uint32_t>(s->value.size()));
      out_.insert(out_.end(), s->value.begin(), s->value.end());
      // The closing zero is not part of the stored length.
      out_.push_back(0);
    } else if (const auto* t = std::get_if<std::shared_ptr<FbTable>>(&f)) {
      // `pos` would be the start of the vtable here, so the position from table() is returned
      // instead.
      return table(**t);
    } else if (const auto* ts = std::get_if<FbTables>(&f)) {
      put32(static_cast<std::uint32_t>(ts->values.size()));
      const std::size_t first = out_.size();
      // The slots are reserved together first, because writing a table in between would break up
      // the vector.
      for (std::size_t i = 0; i < ts->values.size(); ++i) put32(0);
      for (std::size_t i = 0; i < ts->values.size(); ++i) {
        const std::size_t at = first + 4 * i;
        patch(at, static_cast<std::uint32_t>(table(ts->values[i]) - at));
      }
    }
    return pos;
  }
  std::vector<std::uint8_t> out_;
};

// A model described by tensors and operators, written as a TFLite file.
struct TensorSpec {
  TensorSpec(std::vector<std::int32_t> s, std::vector<float> d, std::int32_t t = 0,
             std::vector<std::uint8_t> r = {})
      : shape(std::move(s)), data(std::move(d)), type(t), raw(std::move(r)) {}
  std::vector<std::int32_t> shape;
  std::vector<float> data;  // FLOAT32 constant when not empty
  // TFLite type number: 0 is FLOAT32, 1 FLOAT16 and 2 INT32.
  std::int32_t type = 0;
  std::vector<std::uint8_t> raw;  // used instead of `data` when not empty
};
struct OpSpec {
  std::int32_t code = 0;  // builtin code
  std::string custom;
  std::vector<std::int32_t> inputs;
  std::vector<std::int32_t> outputs;
  std::optional<FbTable> options;
};
struct ModelSpec {
  std::vector<TensorSpec> tensors;
  std::vector<OpSpec> ops;
  std::vector<std::int32_t> inputs{0};
  std::vector<std::int32_t> outputs;

  std::vector<std::uint8_t> write() const {
    FbTables buffers;
    // Tensors without constant data leave out their buffer field, which then defaults to this
    // entry.
    buffers.values.emplace_back();  // buffer 0: empty
    FbTables tensors;
    // The call also appends to `buffers`, so it must come before `buffers` is copied into the
    // model.
    for (const auto& t : tensors_with_buffers(buffers)) tensors.values.push_back(t);
    FbTables codes, operators;
    for (const auto& op : ops) {
      FbTable code;
      // Each operator gets a code entry of its own, even for repeated kinds, so the entry just
      // added is the one to refer to.
      code.set(3, FbScalar{op.code});
      if (!op.custom.empty()) code.set(1, FbString{op.custom});
      codes.values.push_back(code);
      FbTable o;
      o.set(0, FbScalar{static_cast<std::int32_t>(codes.values.size() - 1)});
      o.set(1, FbInts{op.inputs});
      o.set(2, FbInts{op.outputs});
      if (op.options) o.set(4, std::make_shared<FbTable>(*op.options));
      operators.values.push_back(o);
    }
    FbTable graph;
    graph.set(0, tensors).set(1, FbInts{inputs}).set(2, FbInts{outputs}).set(3, operators);
    FbTable model;
    model.set(1, codes).set(2, FbTables{{graph}}).set(4, buffers);
    return FbWriter().finish(model);
  }

 private:
  std::vector<FbTable> tensors_with_buffers(FbTables& buffers) const {
    std::vector<FbTable> out;
    for (const auto& t : tensors) {
      FbTable tt;
      tt.set(0, FbInts{t.shape}).set(1, FbScalar{t.type});
      std::vector<std::uint8_t> bytes = t.raw;
      if (bytes.empty() && !t.data.empty()) {
        bytes.resize(t.data.size() * 4);
        std::memcpy(bytes.data(), t.data.data(), bytes.size());
      }
      if (!bytes.empty()) {
        buffers.values.push_back(FbTable{}.set(0, FbBytes{bytes}));
        tt.set(2, FbScalar{static_cast<std::int32_t>(buffers.values.size() - 1)});
      }
      out.push_back(tt);
    }
    return out;
  }
};

// The first three fields are padding (0 SAME, 1 VALID), stride width and stride height.
// Convolution and depthwise options share them.
inline FbTable conv_options(std::int32_t stride, std::int32_t padding = 0) {
  FbTable t;
  t.set(0, FbScalar{padding}).set(1, FbScalar{stride}).set(2, FbScalar{stride});
  return t;
}

// input [1,144,256,3] -> 1x1 stride-2 conv to 8 channels -> transposed conv to
// [1,144,256,1]. Zero weights: the output is `level` everywhere.
inline ModelSpec flat_model(float level) {
  ModelSpec m;
  m.tensors = {
      {{1, 144, 256, 3}, {}},
      {{8, 1, 1, 3}, std::vector<float>(24, 0.0f)},
      {{8}, std::vector<float>(8, 0.0f)},
      {{1, 72, 128, 8}, {}},
      {{1, 2, 2, 8}, std::vector<float>(32, 0.0f)},
      {{1}, {level}},
      {{1, 144, 256, 1}, {}},
  };
  // Code 3 is CONV_2D and 32 is CUSTOM, which is identified by its name. Tests edit operators and
  // tensors by index, so their order matters.
  m.ops = {{3, "", {0, 1, 2}, {3}, conv_options(2)},
           {32, "Convolution2DTransposeBias", {3, 4, 5}, {6}, std::nullopt}};
  m.outputs = {6};
  return m;
}

}  // namespace qev::media::test
