/*
 * Turns a model file into a SegmentationModel ready for evaluate(). Loader::run reads the operator
 * codes, then the tensors' shapes and constant values, then converts the operators one by one into
 * layers, and finally sizes the working buffers. Each step returns an error code or nothing, and
 * the first error ends the load. Weights are copied into the layers, so the finished model does
 * not refer to the file's bytes.
 */
#include "effect/model_load.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "effect/flatbuffer.hpp"

namespace qev::media::impl {
namespace {

using tavro::support::err;
using E = ModelLoadError;

// A hostile file could declare enormous tensors; the shipped network needs
// about 4.2 million floats in all.
constexpr std::uint64_t kMaxSlotFloats = std::uint64_t{1} << 24;
// This is 67,108,864 floats, or 256 MiB, shared by the network input and the layer outputs. The
// patch buffer is held only to the per-slot limit.
constexpr std::uint64_t kMaxTotalFloats = std::uint64_t{1} << 26;

// The operators that read_operator accepts; any other code ends the load with OperatorUnknown.
// kCustom is also matched by name.
enum Op : std::int32_t {
  kAdd = 0, kConv = 3, kDepthwise = 4, kDequantize = 6, kLogistic = 14, kMul = 18, kRelu = 19,
  kResize = 23, kCustom = 32, kMean = 40, kHardSwish = 117
};

// A picture's size without its leading batch dimension, which picture() requires to be 1.
struct Dims {
  std::uint32_t h, w, c;
};

// Widens a 16-bit float exactly. The exponent bias grows from 15 to 127, hence the 112, and the 10
// mantissa bits move up by 13. 0x3c00 has exponent 15, which becomes 127, so it yields 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
  std::uint32_t exp = (h >> 10) & 0x1f, man = h & 0x3ffu, bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000u | man << 13;
  } else if (exp != 0) {
    bits = sign | (exp + 112) << 23 | man << 13;
  } else if (man == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    // Shifts until the implicit leading bit appears, lowering the exponent each time. For 0x0001
    // that takes ten shifts, so exp ends at 103 and the value is 2^-24.
    exp = 113;
    while (!(man & 0x400u)) {
      man <<= 1;
      --exp;
    }
    bits = sign | exp << 23 | (man & 0x3ffu) << 13;
  }
  return std::bit_cast<float>(bits);
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Converts constant data to float: type 0 is 32-bit float, 1 is 16-bit float and 2 is a 32-bit
// integer. Trailing bytes too few for a value are dropped. Any other type gives nothing, which
// read_tensors treats as a tensor without a constant.
std::optional<std::vector<float>> decode(std::span<const std::uint8_t> data, std::uint8_t type) {
  std::vector<float> out;
  if (type == 0 || type == 2) {
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
      const std::uint32_t v = le32(data.data() + i);
      out.push_back(type == 0 ? std::bit_cast<float>(v)
                              : static_cast<float>(static_cast<std::int32_t>(v)));
    }
  } else if (type == 1) {
    for (std::size_t i = 0; i + 2 <= data.size(); i += 2)
      out.push_back(half_to_float(static_cast<std::uint16_t>(data[i] | data[i + 1] << 8)));
  } else {
    return std::nullopt;
  }
  return out;
}

// Serves a single load, since run() moves the model out. It keeps views into the file's bytes,
// which must stay alive until run() returns.
class Loader {
 public:
  explicit Loader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  tavro::support::Result<std::unique_ptr<SegmentationModel>, E> run();

 private:
  using Step = std::optional<E>;
  Step read_tensors(const TableView& subgraph, const std::vector<TableView>& buffers);
  Step read_operator(const TableView& op);
  std::optional<Dims> picture(std::int64_t tensor) const;
  const std::vector<float>* constant(std::int64_t tensor) const;
  Step filter(const std::vector<std::int32_t>& inputs);
  Step window(const TableView& opts, std::uint32_t act_field, std::uint32_t kh, std::uint32_t kw,
              std::int32_t in, std::int32_t out, WindowParams& p) const;
  Step finish(const TableView& subgraph);

  std::span<const std::uint8_t> bytes_;
  // One operator code and custom name per entry, in file order, because operators refer to them by
  // index. The names point into bytes_.
  std::vector<std::pair<std::int32_t, std::string_view>> codes_;
  // Indexed by tensor number; later also sets the number of slots.
  std::vector<std::vector<std::int32_t>> shapes_;
  // Decoded values by tensor number. Dequantize operators add entries for their outputs.
  std::unordered_map<std::uint32_t, std::vector<float>> constants_;
  std::unique_ptr<SegmentationModel> model_ = std::make_unique<SegmentationModel>();
};

// Accepts only a known tensor with four dimensions, a batch of 1 and the rest at least 1, so
// callers can divide by the sizes or subtract one from them.
std::optional<Dims> Loader::picture(std::int64_t t) const {
  if (t < 0 || static_cast<std::uint64_t>(t) >= shapes_.size()) return std::nullopt;
  const auto& s = shapes_[static_cast<std::size_t>(t)];
  if (s.size() != 4 || s[0] != 1 || s[1] < 1 || s[2] < 1 || s[3] < 1) return std::nullopt;
  return Dims{static_cast<std::uint32_t>(s[1]), static_cast<std::uint32_t>(s[2]),
              static_cast<std::uint32_t>(s[3])};
}

const std::vector<float>* Loader::constant(std::int64_t t) const {
  if (t < 0) return nullptr;
  const auto it = constants_.find(static_cast<std::uint32_t>(t));
  return it == constants_.end() ? nullptr : &it->second;
}

// Checks that input 1 is a four-dimensional filter with decoded values. Callers must have made
// sure there are two inputs; afterwards they index its shape and dereference its constant without
// further tests.
Loader::Step Loader::filter(const std::vector<std::int32_t>& in) {
  const std::int32_t f = in[1];
  if (f < 0 || static_cast<std::size_t>(f) >= shapes_.size()) return E::FilterShape;
  const auto& s = shapes_[static_cast<std::size_t>(f)];
  if (s.size() != 4 || s[0] < 1 || s[1] < 1 || s[2] < 1 || s[3] < 1) return E::FilterShape;
  if (!constant(f)) return E::WeightMissing;
  return std::nullopt;
}

// Checks a convolution's options and fills p. act_field is the number of the activation field,
// which differs between the two convolution kinds; a fused activation is refused because the
// layers do not apply one.
Loader::Step Loader::window(const TableView& opts, std::uint32_t act_field, std::uint32_t kh,
                            std::uint32_t kw, std::int32_t in, std::int32_t out,
                            WindowParams& p) const {
  const std::uint8_t padding = opts.u8(0);
  // Padding code 1 passes only for a 1x1 kernel, which needs no padding, so both codes give the
  // same result there.
  if (padding != 0 && !(padding == 1 && kh == 1 && kw == 1)) return E::WindowNotPlainSame;
  if (opts.u8(act_field) != 0) return E::WindowNotPlainSame;
  const auto i = picture(in), o = picture(out);
  if (!i || !o) return E::TensorNotPicture;
  if (!opts.has(1) || !opts.has(2) || opts.i32(1) < 1 || opts.i32(2) < 1) return E::WindowNoStride;
  const auto sw = static_cast<std::uint32_t>(opts.i32(1)), sh = static_cast<std::uint32_t>(opts.i32(2));
  // The output must be the input divided by the stride, rounded up: 144 rows at stride 2 give 72.
  if (o->h != (i->h + sh - 1) / sh || o->w != (i->w + sw - 1) / sw) return E::WindowUnexpectedOutput;
  p = {i->h, i->w, i->c, o->h, o->w, o->c, kh, kw, sh, sw, 0, 0};
  // Padding is what the last kernel position needs beyond the input. Kernel 5, stride 2 and 144
  // rows to 72 give 5 + 142 - 144 = 3, so one row goes on top and the odd remainder falls at the
  // bottom. A kernel smaller than its stride can make this negative, which is clamped to zero.
  const std::int64_t extra_h = std::int64_t{kh} + std::int64_t{sh} * (o->h - 1) - i->h;
  const std::int64_t extra_w = std::int64_t{kw} + std::int64_t{sw} * (o->w - 1) - i->w;
  p.pad_top = static_cast<std::uint32_t>(std::max<std::int64_t>(0, extra_h) / 2);
  p.pad_left = static_cast<std::uint32_t>(std::max<std::int64_t>(0, extra_w) / 2);
  return std::nullopt;
}

Loader::Step Loader::read_tensors(const TableView& subgraph, const std::vector<TableView>& buffers) {
  const auto tensors = subgraph.tables(0);
  if (!tensors) return E::FileDamaged;
  for (std::uint32_t i = 0; i < tensors->size(); ++i) {
    const TableView& t = (*tensors)[i];
    // Every tensor gets an entry, even an empty one, so that shapes_ stays aligned with tensor
    // numbers.
    shapes_.push_back(t.ints(0).value_or(std::vector<std::int32_t>{}));
    const std::int32_t b = t.i32(2);
    if (b < 0 || static_cast<std::size_t>(b) >= buffers.size()) continue;
    const auto data = buffers[static_cast<std::size_t>(b)].bytes(0);
    // No data means the tensor is not a constant, as for the network input and values computed by
    // layers.
    if (data.empty()) continue;
    if (auto values = decode(data, t.u8(1))) constants_[i] = std::move(*values);
  }
  return std::nullopt;
}

// Appends at most one layer for an operator, in file order, which is also the order evaluate()
// runs them. Shapes and constants must already be loaded.
Loader::Step Loader::read_operator(const TableView& op) {
  const std::int32_t code_index = op.i32(0);
  if (code_index < 0 || static_cast<std::size_t>(code_index) >= codes_.size()) return E::FileDamaged;
  const auto [code, custom] = codes_[static_cast<std::size_t>(code_index)];
  const auto in = op.ints(1).value_or(std::vector<std::int32_t>{});
  // Refusing negative tensor numbers here, for every operator, makes the later casts to unsigned
  // indices valid.
  for (std::int32_t t : in)
    if (t < 0) return E::OperatorHasNoTensor;
  if (in.empty()) return E::FileDamaged;
  const auto outs = op.ints(2);
  if (!outs || outs->empty()) return E::FileDamaged;
  if ((*outs)[0] < 0) return E::OperatorHasNoTensor;
  const auto output = static_cast<std::uint32_t>((*outs)[0]);
  const auto input = static_cast<std::uint32_t>(in[0]);
  // Left unchecked here because some operators, such as kRelu, need no options; the others test it
  // themselves.
  const std::optional<TableView> opts = op.table(4);
  auto add = [&](LayerKind kind) {
    model_->layers.push_back({std::move(kind), input, output});
    return Step{};
  };

  switch (code) {
    case kAdd:
    case kMul: {
      if (!opts) return E::LayerHasNoOptions;
      if (opts->u8(0) != 0) return E::ElementLayerActivation;
      if (in.size() < 2) return E::OperatorInputMissing;
      const auto a = picture(in[0]), b = picture(in[1]);
      if (!a || !b) return E::TensorNotPicture;
      const std::uint64_t sb = std::uint64_t{b->h} * b->w * b->c;
      // Addition needs equally many elements on both sides, while multiplication needs one factor
      // per channel: a 72x128x16 picture takes a second input of 16 elements.
      const std::uint64_t want = code == kAdd ? std::uint64_t{a->h} * a->w * a->c : a->c;
      if (sb != want) return E::ElementLayerShapes;
      const auto second = static_cast<std::uint32_t>(in[1]);
      return code == kAdd ? add(AddKind{second}) : add(MultiplyKind{second});
    }
    case kConv:
    case kDepthwise: {
      if (in.size() < 2) return E::OperatorInputMissing;
      if (auto e = filter(in)) return e;
      if (!opts) return E::LayerHasNoOptions;
      const auto& fs = shapes_[static_cast<std::size_t>(in[1])];
      const auto kh = static_cast<std::uint32_t>(fs[1]), kw = static_cast<std::uint32_t>(fs[2]);
      // With a multiplier and first filter dimension of 1, the weights are ordered by kernel row,
      // column and channel, as run_depthwise reads them.
      if (code == kDepthwise && (!opts->has(3) || opts->i32(3) != 1 || fs[0] != 1))
        return E::DepthwiseMultiplies;
      WindowParams p;
      if (auto e = window(*opts, code == kConv ? 3 : 4, kh, kw, in[0], (*outs)[0], p)) return e;
      if (in.size() < 3) return E::OperatorInputMissing;
      const auto* bias = constant(in[2]);
      if (!bias) return E::WeightMissing;
      const auto* weights = constant(in[1]);
      if (code == kDepthwise) return add(DepthwiseKind{*weights, *bias, p});
      // The number of inputs feeding one output channel: a 3x3 filter over 16 channels gives 144.
      // It is computed in 64 bits and tested before being narrowed.
      const std::uint64_t k = std::uint64_t{kh} * kw * static_cast<std::uint32_t>(fs[3]);
      if (k > UINT32_MAX) return E::MatrixLayerSize;
      auto m = make_matrix_layer(static_cast<std::uint32_t>(fs[0]), static_cast<std::uint32_t>(k),
                                 *weights, *bias);
      if (!m) return m.error();
      // A 1x1 kernel at stride 1 sees just the pixel's own channels, already contiguous in the
      // input, so the patch copy is not needed.
      if (kh == 1 && kw == 1 && p.stride_h == 1 && p.stride_w == 1)
        return add(MatrixKind{std::move(m).value()});
      return add(WindowKind{std::move(m).value(), p});
    }
    case kDequantize: {
      // The values were already widened to float by decode(), so the operator only makes them
      // available under its output's number and adds no layer. It must come before the operators
      // that use them. The pointer c survives the insertion because an unordered_map does not move
      // its elements when it grows.
      const auto* c = constant(in[0]);
      if (!c) return E::WeightMissing;
      constants_[output] = *c;
      return std::nullopt;
    }
    case kLogistic:
      return add(LogisticKind{});
    case kRelu:
      return add(ReluKind{});
    case kHardSwish:
      return add(HardSwishKind{});
    case kResize: {
      if (!opts) return E::LayerHasNoOptions;
      const auto a = picture(in[0]), b = picture((*outs)[0]);
      if (!a || !b) return E::TensorNotPicture;
      return add(ResizeKind{a->h, a->w, a->c, b->h, b->w, b->c,
                            static_cast<std::uint8_t>(opts->u8(2) != 0),
                            static_cast<std::uint8_t>(opts->u8(3) != 0)});
    }
    case kCustom: {
      if (custom != "Convolution2DTransposeBias") return E::OperatorUnknown;
      if (in.size() < 2) return E::OperatorInputMissing;
      if (auto e = filter(in)) return e;
      if (in.size() < 3) return E::OperatorInputMissing;
      const auto* bias = constant(in[2]);
      if (!bias) return E::WeightMissing;
      const auto a = picture(in[0]);
      if (!a) return E::TensorNotPicture;
      const auto& fs = shapes_[static_cast<std::size_t>(in[1])];
      // run_transpose relies on this shape: four groups of c weights, one for each cell of the 2x2
      // block, and a single bias.
      if (fs[0] != 1 || fs[1] != 2 || fs[2] != 2 || static_cast<std::uint32_t>(fs[3]) != a->c ||
          bias->size() != 1)
        return E::LastLayerSize;
      return add(TransposeConvKind{*constant(in[1]), a->h, a->w, a->c, (*bias)[0]});
    }
    case kMean: {
      if (in.size() < 2) return E::OperatorInputMissing;
      const auto* axes = constant(in[1]);
      if (!axes) return E::WeightMissing;
      // The axes are integers in the file but were decoded to float, hence the comparison with
      // 1.0f and 2.0f. Only height then width is accepted, matching the full-picture average in
      // run_layer.
      if (axes->size() != 2 || (*axes)[0] != 1.0f || (*axes)[1] != 2.0f) return E::MeanDoesNotCover;
      const auto a = picture(in[0]);
      if (!a) return E::TensorNotPicture;
      return add(MeanKind{a->h, a->w, a->c});
    }
    default:
      return E::OperatorUnknown;
  }
}

// Runs after all operators are read: fixes the network's input and output, checks every tensor
// number, then allocates the buffers and confirms that each layer has something to read.
Loader::Step Loader::finish(const TableView& subgraph) {
  const auto ins = subgraph.ints(1), outs = subgraph.ints(2);
  if (!ins || ins->empty() || !outs || outs->empty()) return E::FileDamaged;
  if ((*ins)[0] < 0 || (*outs)[0] < 0) return E::OperatorHasNoTensor;
  const auto in = picture((*ins)[0]), out = picture((*outs)[0]);
  if (!in || !out) return E::TensorNotPicture;
  if (in->h != kNetHeight || in->w != kNetWidth || in->c != 3 || out->h != kNetHeight ||
      out->w != kNetWidth || out->c != 1)
    return E::ModelNotExpectedSize;
  auto& m = *model_;
  m.input_tensor = static_cast<std::uint32_t>((*ins)[0]);
  m.output_tensor = static_cast<std::uint32_t>((*outs)[0]);

  const std::size_t count = shapes_.size();
  for (const auto& l : m.layers) {
    const auto* add = std::get_if<AddKind>(&l.kind);
    const auto* mul = std::get_if<MultiplyKind>(&l.kind);
    // Layers without a second input use 0, which always passes because the input and output
    // pictures found above prove there is at least one tensor.
    const std::uint32_t second = add ? add->second : mul ? mul->second : 0;
    if (l.input >= count || l.output >= count || second >= count) return E::TensorOutOfRange;
  }
  m.slots.assign(count, {});
  m.slots[m.input_tensor].assign(kNetCells * 3, 0.0f);
  std::uint64_t total = kNetCells * 3, patch = 0;
  for (const auto& l : m.layers) {
    std::uint64_t n = 1;
    for (std::int32_t d : shapes_[l.output]) {
      // Dimensions below 2 count as 1, so a zero or negative one cannot shrink the product.
      // Testing after each factor keeps n at or below 2^24 before the next multiplication, which
      // therefore stays under 2^55.
      n *= d < 2 ? 1u : static_cast<std::uint64_t>(d);
      if (n > kMaxSlotFloats) return E::LayerTooLarge;
    }
    total += n;
    if (total > kMaxTotalFloats) return E::LayerTooLarge;
    m.slots[l.output].assign(n, 0.0f);
    if (const auto* w = std::get_if<WindowKind>(&l.kind)) {
      // out_h * out_w is part of the element count just limited to 2^24, and k fits in 32 bits, so
      // this product cannot wrap.
      const std::uint64_t need = std::uint64_t{w->window.out_h} * w->window.out_w * w->matrix.k;
      if (need > kMaxSlotFloats) return E::LayerTooLarge;
      // Layers run one at a time, so one buffer of the largest size serves them all.
      patch = std::max(patch, need);
    }
  }
  m.patch.assign(patch, 0.0f);
  m.input_picture.assign(kNetCells * 3, 0.0f);
  m.smoothed_output.assign(kNetCells, 0.0f);
  m.coarse_mask.assign(kNetCells, 0);
  // Only now are all outputs sized. A slot still empty belongs to neither the network input nor
  // any layer's output; constants have no slot buffer either, so adding or multiplying by one ends
  // here.
  for (const auto& l : m.layers) {
    if (m.slots[l.input].empty()) return E::LayerReadsNothing;
    if (const auto* a = std::get_if<AddKind>(&l.kind); a && m.slots[a->second].empty())
      return E::LayerReadsNothing;
    if (const auto* s = std::get_if<MultiplyKind>(&l.kind); s && m.slots[s->second].empty())
      return E::LayerReadsNothing;
  }
  return std::nullopt;
}

tavro::support::Result<std::unique_ptr<SegmentationModel>, E> Loader::run() {
  const auto root = TableView::root(bytes_);
  if (!root) return err(E::FileDamaged);
  const auto codes = root->tables(1);
  if (!codes) return err(E::FileDamaged);
  for (const auto& c : *codes)
    codes_.emplace_back(std::max<std::int32_t>(c.i32(3), c.u8(0)), c.string(1));
  const auto buffers = root->tables(4);
  if (!buffers) return err(E::FileDamaged);
  const auto subgraphs = root->tables(2);
  if (!subgraphs || subgraphs->empty()) return err(E::FileDamaged);
  // Only the first subgraph is loaded.
  const TableView& g = subgraphs->front();
  // Tensors come before operators because read_operator looks up shapes and constants by tensor
  // number.
  if (auto e = read_tensors(g, *buffers)) return err(*e);
  const auto ops = g.tables(3);
  if (!ops) return err(E::FileDamaged);
  for (const auto& op : *ops)
    if (auto e = read_operator(op)) return err(*e);
  if (auto e = finish(g)) return err(*e);
  return std::move(model_);
}

}  // namespace

// Regroups weights stored one output channel after another into blocks of 8 channels, so that
// apply_matrix finds the 8 weights of one feature side by side. With k = 3, output 9 and feature 2
// move from index 9 * 3 + 2 = 29 to (1 * 3 + 2) * 8 + 1 = 41.
tavro::support::Result<MatrixLayer, E> make_matrix_layer(std::uint32_t n, std::uint32_t k,
                                                         std::span<const float> weights,
                                                         std::span<const float> bias) {
  // apply_matrix handles whole blocks of 8 only and has no path for leftover channels, so other
  // counts are refused here.
  if (n % 8 != 0 || weights.size() != std::uint64_t{n} * k || bias.size() != n)
    return err(E::MatrixLayerSize);
  MatrixLayer m;
  m.n = n;
  m.k = k;
  m.bias.assign(bias.begin(), bias.end());
  m.packed.resize(weights.size());
  for (std::size_t b = 0; b < n / 8; ++b)
    for (std::size_t f = 0; f < k; ++f)
      for (std::size_t q = 0; q < 8; ++q) m.packed[(b * k + f) * 8 + q] = weights[(8 * b + q) * k + f];
  return m;
}

tavro::support::Result<std::unique_ptr<SegmentationModel>, E> load_model(
    std::span<const std::uint8_t> bytes) {
  return Loader(bytes).run();
}

}  // namespace qev::media::impl
