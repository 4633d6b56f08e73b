/*
 * Embeds the segmentation model file in read-only data at build time and returns the bytes between
 * its two assembler labels as a span that owns nothing; a build without the model file yields an
 * empty span.
 */
#include "qev/media/camera_effect.hpp"

// The build passes QEV_SEGMENTATION_MODEL_FILE only after checking its SHA-256.
#ifdef QEV_SEGMENTATION_MODEL_FILE
asm(".section .rodata\n"
    ".balign 16\n"
    "qev_segmentation_model_begin:\n"
    ".incbin \"" QEV_SEGMENTATION_MODEL_FILE "\"\n"
    "qev_segmentation_model_end:\n"
    ".balign 16\n"
    ".previous\n");
extern "C" const std::uint8_t qev_segmentation_model_begin[];
extern "C" const std::uint8_t qev_segmentation_model_end[];
#endif

namespace qev::media {

std::span<const std::uint8_t> embedded_segmentation_model() {
#ifdef QEV_SEGMENTATION_MODEL_FILE
  return {qev_segmentation_model_begin, qev_segmentation_model_end};
#else
  return {};
#endif
}

}  // namespace qev::media
