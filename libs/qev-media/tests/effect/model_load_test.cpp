/*
 * Feeds generated model files to load_model and checks which ones load, which error the others
 * give and what the loaded layers contain. Most tests start from flat_model() and change it before
 * writing, so the result can be traced to a known difference. Others damage the written bytes, and
 * some models that still load afterwards are run on a frame. The last test checks the weight
 * packing directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "effect/effect_ops.hpp"
#include "effect/model_load.hpp"
#include "model_builder.hpp"

namespace qev::media::impl {
namespace {

using test::FbScalar;
using test::FbTable;
using test::ModelSpec;

// An empty result means that the model loaded, which the Refusals test reports as a failure.
std::optional<ModelLoadError> refusal(const ModelSpec& spec) {
  const auto bytes = spec.write();
  auto r = load_model(bytes);
  if (r) return std::nullopt;
  return r.error();
}

TEST(ModelLoad, FlatModelLoadsWithItsBuffers) {
  const auto bytes = test::flat_model(0.5f).write();
  auto r = load_model(bytes);
  ASSERT_TRUE(r) << text(r.error());
  const auto& m = **r;
  ASSERT_EQ(m.layers.size(), 2u);
  const auto* w = std::get_if<WindowKind>(&m.layers[0].kind);
  ASSERT_NE(w, nullptr) << "a 1x1 filter with stride 2 is a window layer";
  EXPECT_EQ(w->window.pad_top, 0u);
  // The patch buffer holds the 1x1x3 inputs of each of the 72 x 128 output pixels.
  EXPECT_EQ(m.patch.size(), 72u * 128 * 3);
  // Slots are numbered like the tensors in the file: the input has 144 * 256 * 3 values and tensor
  // 6, the output, 144 * 256.
  EXPECT_EQ(m.slots[0].size(), 110'592u);
  EXPECT_EQ(m.slots[6].size(), 36'864u);
  EXPECT_EQ(m.input_picture.size(), 110'592u);
}

TEST(ModelLoad, Refusals) {
  struct Case {
    const char* name;
    std::function<void(ModelSpec&)> change;
    ModelLoadError want;
  };
  // Tensor numbers in flat_model(): 0 is the input, 1 and 2 the filter and bias of the
  // convolution, 3 its output, 4 and 5 the filter and bias of the transposed convolution, 6 the
  // output. Tensors that a case adds start at 7.
  const Case cases[] = {
      {"no operator index", [](ModelSpec& m) { m.ops[0].inputs = {0, -1, 2}; },
       ModelLoadError::OperatorHasNoTensor},
      {"no inputs", [](ModelSpec& m) { m.ops[1].inputs.clear(); }, ModelLoadError::FileDamaged},
      {"no outputs", [](ModelSpec& m) { m.ops[1].outputs.clear(); }, ModelLoadError::FileDamaged},
      {"unknown builtin", [](ModelSpec& m) { m.ops[0].code = 99; }, ModelLoadError::OperatorUnknown},
      {"almost the custom name",
       [](ModelSpec& m) { m.ops[1].custom = "Convolution2DTransposeBia"; },
       ModelLoadError::OperatorUnknown},
      {"conv without bias", [](ModelSpec& m) { m.ops[0].inputs = {0, 1}; },
       ModelLoadError::OperatorInputMissing},
      {"conv without options", [](ModelSpec& m) { m.ops[0].options.reset(); },
       ModelLoadError::LayerHasNoOptions},
      {"filter shape", [](ModelSpec& m) { m.tensors[1].shape = {8, 1, 3}; },
       ModelLoadError::FilterShape},
      {"filter not constant", [](ModelSpec& m) { m.tensors[1].data.clear(); },
       ModelLoadError::WeightMissing},
      {"valid padding 3x3",
       [](ModelSpec& m) {
         // The data grows with the shape (8 * 3 * 3 * 3 = 216), so the weights agree and VALID
         // padding is what gets refused.
         m.tensors[1] = {{8, 3, 3, 3}, std::vector<float>(216)};
         m.ops[0].options = test::conv_options(2, 1);
       },
       ModelLoadError::WindowNotPlainSame},
      {"fused relu", [](ModelSpec& m) { m.ops[0].options->set(3, FbScalar{1}); },
       ModelLoadError::WindowNotPlainSame},
      {"no stride", [](ModelSpec& m) { m.ops[0].options = FbTable{}.set(1, FbScalar{2}); },
       ModelLoadError::WindowNoStride},
      {"unexpected output", [](ModelSpec& m) { m.tensors[3].shape = {1, 71, 128, 8}; },
       ModelLoadError::WindowUnexpectedOutput},
      {"not a multiple of 8",
       [](ModelSpec& m) {
         // Weights (6 * 3 = 18) and bias (6) agree with each other, so what remains wrong is that
         // six outputs do not fill a block of eight.
         m.tensors[1] = {{6, 1, 1, 3}, std::vector<float>(18)};
         m.tensors[2].data.resize(6);
       },
       ModelLoadError::MatrixLayerSize},
      {"transpose filter", [](ModelSpec& m) { m.tensors[4].shape = {1, 3, 2, 8}; },
       ModelLoadError::LastLayerSize},
      {"model size", [](ModelSpec& m) { m.tensors[0].shape = {1, 144, 256, 4}; },
       ModelLoadError::ModelNotExpectedSize},
      {"input not a picture", [](ModelSpec& m) { m.tensors[0].shape = {144, 256, 3}; },
       ModelLoadError::TensorNotPicture},
      {"reads a constant",
       [](ModelSpec& m) {
         // Tensor 5 has its data in the file and no layer writes it, so there is no layer output
         // to read.
         m.ops.push_back({19, "", {5}, {3}, std::nullopt});  // relu of a constant
       },
       ModelLoadError::LayerReadsNothing},
      {"tensor out of range",
       [](ModelSpec& m) { m.ops.push_back({19, "", {6}, {40}, std::nullopt}); },
       ModelLoadError::TensorOutOfRange},
      {"huge layer",
       [](ModelSpec& m) {
         // The shape asks for 80,000,000,000 values, more than 32 bits can count. The refusal has
         // to come from the shape, as such a buffer could hardly be allocated.
         m.tensors.push_back({{1, 100'000, 100'000, 8}, {}});
         m.ops.push_back({19, "", {6}, {7}, std::nullopt});
       },
       ModelLoadError::LayerTooLarge},
      {"mean axes reversed",
       [](ModelSpec& m) {
         // Axes 2 and 1 cover the same height and width as 1 and 2, but the order counts;
         // AcceptedVariants has the accepted one. Code 40 is MEAN.
         m.tensors.push_back({{2}, {2.0f, 1.0f}});
         m.tensors.push_back({{1, 1, 1, 8}, {}});
         m.ops.push_back({40, "", {3, 7}, {8}, std::nullopt});
       },
       ModelLoadError::MeanDoesNotCover},
      {"depthwise multiplier absent",
       [](ModelSpec& m) {
         // Code 4 is DEPTHWISE_CONV_2D. conv_options() does not set field 3, the depth multiplier,
         // so it reads as 0 and not 1.
         m.tensors.push_back({{1, 3, 3, 8}, std::vector<float>(72)});
         m.tensors.push_back({{1, 72, 128, 8}, {}});
         m.ops.push_back({4, "", {3, 7, 2}, {8}, test::conv_options(1)});
       },
       ModelLoadError::DepthwiseMultiplies},
      {"dequantize of nothing",
       [](ModelSpec& m) { m.ops.insert(m.ops.begin(), {6, "", {3}, {1}, std::nullopt}); },
       ModelLoadError::WeightMissing},
  };
  for (const auto& c : cases) {
    // A new spec for each case keeps the changes from adding up.
    auto spec = test::flat_model(0.5f);
    c.change(spec);
    const auto got = refusal(spec);
    // `got` is dereferenced below, so an accepted model must end the test here.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(text(*got), text(c.want)) << c.name;
  }
}

TEST(ModelLoad, AcceptedVariants) {
  // MEAN axes stored as INT32, FLOAT16 weights through DEQUANTIZE, a layer
  // reading a later layer's output.
  auto spec = test::flat_model(0.5f);
  // The raw bytes are the little-endian integers 1 and 2, and type 2 is INT32. This becomes tensor
  // 7, and the result of the mean tensor 8.
  spec.tensors.push_back({{2}, {}, 2, {1, 0, 0, 0, 2, 0, 0, 0}});
  spec.tensors.push_back({{1, 1, 1, 8}, {}});
  spec.ops.push_back({40, "", {3, 7}, {8}, std::nullopt});
  // filter as float16 ones through a dequantize into tensor 1
  std::vector<std::uint8_t> half;
  // 0x3c00, low byte first, is 1.0 as a half float; the filter needs 8 * 1 * 1 * 3 = 24 of them.
  for (int i = 0; i < 24; ++i) half.insert(half.end(), {0x00, 0x3c});
  spec.tensors.push_back({{8, 1, 1, 3}, {}, 1, half});
  // Without data of its own, tensor 1 can get its weights just from tensor 9, through the
  // DEQUANTIZE (code 6) put in front.
  spec.tensors[1].data.clear();
  spec.ops.insert(spec.ops.begin(), {6, "", {9}, {1}, std::nullopt});
  const auto bytes = spec.write();
  auto r = load_model(bytes);
  ASSERT_TRUE(r) << text(r.error());
  const auto* w = std::get_if<WindowKind>(&(*r)->layers[0].kind);
  ASSERT_NE(w, nullptr);
  // A 1.0 here shows that the half floats were converted on the way into the packed weights.
  EXPECT_EQ(w->matrix.packed[0], 1.0f);
  // Four operators give three layers, because the dequantize is resolved during loading.
  ASSERT_EQ((*r)->layers.size(), 3u);
}

TEST(ModelLoad, DamagedFiles) {
  const auto good = test::flat_model(0.5f).write();
  // The root table starts at byte 18 and ends at 34. So a cut at 3 splits the root offset, 8 loses
  // the root table, and 40 and 200 lose tables or data behind it.
  for (std::size_t cut : {0, 3, 8, 40, 200}) {
    std::vector<std::uint8_t> part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(load_model(part)) << cut;
  }
  // Every cut of the file is refused or loads; none reads outside the bytes.
  for (std::size_t cut = 0; cut < good.size(); cut += 7) {
    // A copy of exactly `cut` bytes lets a memory checker notice a read past the end.
    std::vector<std::uint8_t> part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    (void)load_model(part);
  }
  std::vector<std::uint8_t> wild = good;
  // The root offset becomes 0x7f0000ff, close to the largest signed 32-bit value and far beyond
  // the file.
  wild[0] = 0xff;
  wild[3] = 0x7f;
  auto r = load_model(wild);
  ASSERT_FALSE(r);
  EXPECT_EQ(display_text(r.error()), "the segmentation model does not load: the file is damaged");
}

TEST(ModelLoad, ReadingDetails) {
  auto spec = test::flat_model(0.5f);
  // Only the first output counts; a negative second one is not examined.
  spec.ops[1].outputs = {6, -1};
  // A FLOAT32 buffer of 10 bytes gives two values: the bias of the last layer
  // must then hold one value, so give it 6 bytes.
  spec.tensors[5].raw = {0, 0, 0x80, 0x3f, 0xaa, 0xbb};
  // Two dequantize operators writing the same tensor: the later copy stays.
  spec.tensors.push_back({{8}, std::vector<float>(8, 1.0f)});
  spec.tensors.push_back({{8}, std::vector<float>(8, 2.0f)});
  // Inserting at the front and then one place later keeps tensor 7 before tensor 8, both ahead of
  // the convolution that uses tensor 2.
  spec.ops.insert(spec.ops.begin(), {6, "", {7}, {2}, std::nullopt});
  spec.ops.insert(spec.ops.begin() + 1, {6, "", {8}, {2}, std::nullopt});
  // The bias must come from the dequantize operators, so the tensor's own zeros are removed.
  spec.tensors[2].data.clear();
  const auto bytes = spec.write();
  auto r = load_model(bytes);
  ASSERT_TRUE(r) << text(r.error());
  const auto& layers = (*r)->layers;
  EXPECT_EQ(std::get<WindowKind>(layers[0].kind).matrix.bias[0], 2.0f);
  // The bytes 00 00 80 3f are 1.0 in little-endian order; the two left over do not make a value
  // and are dropped.
  EXPECT_EQ(std::get<TransposeConvKind>(layers[1].kind).bias, 1.0f);
}

TEST(ModelLoad, CorruptedBytesNeverReadOutside) {
  // Each byte of a small model set to a hostile value: loading refuses or
  // succeeds, and a model that loads runs a frame or fails it cleanly.
  const auto good = test::flat_model(0.5f).write();
  const auto frame = [] {
    // 16 * 9 luma bytes and two chroma planes of 8 x 5, as the odd height rounds up.
    std::vector<std::uint8_t> b(16 * 9 + 2 * 8 * 5, 100);
    return FrameImage::make(16, 9, PixelLayout::I420, 16, 0, std::move(b)).value();
  }();
  std::size_t loaded = 0, ran = 0;
  constexpr std::uint8_t kValues[] = {0x00, 0x7f, 0xff, 0x80, 0x01};
  for (std::size_t i = 0; i < good.size(); ++i) {
    {
      auto bad = good;
      // The value follows from the position and moves on to the next one when the byte already has
      // it, so each trial really changes the file. At i = 5 the choice is 0x00, or 0x7f if the
      // byte was 0x00.
      bad[i] = kValues[i % 5] == good[i] ? kValues[(i + 1) % 5] : kValues[i % 5];
      auto m = load_model(bad);
      // A refusal is a good result here, so there is nothing more to check.
      if (!m) continue;
      ++loaded;
      // Running a frame costs more; the loaded variants mostly differ in
      // weights, so every sixteenth one runs.
      if (loaded % 16 != 1) continue;
      ++ran;
      // A file can load and still describe layers that do not fit together. These two exceptions
      // are accepted for that; a different one fails the test.
      try {
        (void)compose_frame(**m, frame, 3);
      } catch (const EffectFault&) {
      } catch (const std::out_of_range&) {
      }
    }
  }
  // The first model that loads is also run, so this fails just when every changed file is refused
  // and the loop has tested no frame.
  EXPECT_GT(ran, 0u);
}

TEST(MatrixLayer, PacksInBlocksOfEight) {
  std::vector<float> w(16 * 3);
  // Each weight equals its own index. Output 13 is block 1, place 5, so its weight for input 2,
  // number 13 * 3 + 2 = 41, must sit at (1 * 3 + 2) * 8 + 5 = 45.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i);
  auto m = make_matrix_layer(16, 3, w, std::vector<float>(16));
  ASSERT_TRUE(m);
  // packed (b*K + k)*8 + q holds source (8b + q)*K + k
  EXPECT_EQ(m->packed[(1 * 3 + 2) * 8 + 5], w[(8 + 5) * 3 + 2]);
  // 47 weights are one short of 16 * 3, and 15 biases one short of 16; sizes must match exactly.
  EXPECT_FALSE(make_matrix_layer(16, 3, std::vector<float>(47), std::vector<float>(16)));
  EXPECT_FALSE(make_matrix_layer(16, 3, w, std::vector<float>(15)));
}

}  // namespace
}  // namespace qev::media::impl
