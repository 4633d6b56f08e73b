# The segmentation model of the background effect: the landscape model of the
# npm package @mediapipe/selfie_segmentation, fetched by scripts/setup. It is
# embedded only when its SHA-256 is the pinned one; without it the library
# builds and the effect reports that the model does not load.
set(QEV_SEGMENTATION_MODEL_SHA256
    4aafe6223bb8dac6fac8ca8ed56852870a33051ef3f6238822d282a109962894)
# The square model of the same package: a fixture the loader must refuse.
set(QEV_SEGMENTATION_SQUARE_SHA256
    8d13b7fae74af625c641226813616a2117bd6bca19eb3b75574621fc08557f27)

if(DEFINED ENV{QEV_MODEL_CACHE})
  set(_qev_model_cache "$ENV{QEV_MODEL_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_qev_model_cache "$ENV{XDG_CACHE_HOME}/qev/models")
else()
  set(_qev_model_cache "$ENV{HOME}/.cache/qev/models")
endif()
set(QEV_SEGMENTATION_MODEL_DIR "${_qev_model_cache}/node_modules/@mediapipe/selfie_segmentation"
    CACHE PATH "Folder of the npm package with the segmentation model")

function(_qev_checked_model name sha out)
  set(path "${QEV_SEGMENTATION_MODEL_DIR}/${name}")
  set(${out} "" PARENT_SCOPE)
  if(NOT EXISTS "${path}")
    return()
  endif()
  file(SHA256 "${path}" got)
  if(got STREQUAL sha)
    set(${out} "${path}" PARENT_SCOPE)
  else()
    message(WARNING "${path} has SHA-256 ${got}, not the pinned one; not used")
  endif()
endfunction()

_qev_checked_model(selfie_segmentation_landscape.tflite ${QEV_SEGMENTATION_MODEL_SHA256}
                   QEV_SEGMENTATION_MODEL_FILE)
_qev_checked_model(selfie_segmentation.tflite ${QEV_SEGMENTATION_SQUARE_SHA256}
                   QEV_SEGMENTATION_SQUARE_FILE)
if(QEV_SEGMENTATION_MODEL_FILE)
  message(STATUS "segmentation model: ${QEV_SEGMENTATION_MODEL_FILE}")
else()
  message(STATUS "segmentation model: none (run scripts/setup); the background effect will not load")
endif()

function(qev_embed_segmentation_model target source)
  if(QEV_SEGMENTATION_MODEL_FILE)
    set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS
                 QEV_SEGMENTATION_MODEL_FILE="${QEV_SEGMENTATION_MODEL_FILE}")
    set_property(SOURCE ${source} APPEND PROPERTY OBJECT_DEPENDS "${QEV_SEGMENTATION_MODEL_FILE}")
  endif()
endfunction()

set(QEV_SEGMENTATION_PICTURE "${_qev_model_cache}/astronaut.png"
    CACHE FILEPATH "Photograph of a person for the segmentation tests")

# Tests find the checked files through the environment and skip without them.
function(qev_segmentation_test_env test)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
               "QEV_TEST_SEGMENTATION_MODEL=${QEV_SEGMENTATION_MODEL_FILE}"
               "QEV_TEST_SEGMENTATION_SQUARE=${QEV_SEGMENTATION_SQUARE_FILE}"
               "QEV_TEST_SEGMENTATION_PICTURE=${QEV_SEGMENTATION_PICTURE}")
endfunction()
