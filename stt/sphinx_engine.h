// The pocketsphinx engine with Debian's US English model.
#pragma once

#include <filesystem>
#include <vector>
#include <memory>

#include "stt/engine.h"
#include "stt/result.h"

namespace korvel::stt {

// The English model folder: KORVEL_STT_MODEL_DIR when it is set and not
// empty (tests point it elsewhere), else /usr/share/pocketsphinx/model/en-us.
std::filesystem::path model_dir();

// True when every file the engine reads is present in `dir`: the acoustic
// model folder en-us/, the language model en-us.lm.bin and the dictionary
// cmudict-en-us.dict. Says nothing about whether they are usable.
bool model_present(const std::filesystem::path& dir);

// The files a decoder on the model in `dir` is made from: the acoustic
// model's files, the language model, the dictionary, and the decoder library
// itself; those that exist, in a fixed order.
std::vector<std::filesystem::path> engine_files(const std::filesystem::path& dir);

// Starts a decoder on the model in `dir`, with its log silenced, and checks
// that its dictionary pronounces every word of its language model. Errors:
// "pocketsphinx: ..." when the decoder does not start or the dictionary is
// damaged. Utterances that continuous sound keeps open are cut into pieces
// of 4 to 8 s (UtteranceCut), each ending in a final result.
[[nodiscard]] Result<std::unique_ptr<SpeechEngine>> open_sphinx_engine(const std::filesystem::path& dir);

}  // namespace korvel::stt
