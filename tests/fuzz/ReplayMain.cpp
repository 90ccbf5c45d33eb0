// The entry of the fuzz targets in a build without libFuzzer (gcc, the normal and the sanitizer
// builds): every file named on the command line, or found in a folder named there, is given to
// LLVMFuzzerTestOneInput once, so the seed and regression inputs are replayed by every test run.
// A named path that does not exist, or a run that finds no input at all, fails: a replay that
// tests nothing must not pass.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool CollectInputs(const std::filesystem::path& path, std::vector<std::filesystem::path>* inputs) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) {
            if (entry.is_regular_file(error)) inputs->push_back(entry.path());
        }
        return !error;
    }
    if (std::filesystem::is_regular_file(path, error)) {
        inputs->push_back(path);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        // libFuzzer's options (-runs=0 and the like) are accepted and ignored.
        if (argv[i][0] == '-') continue;
        if (!CollectInputs(argv[i], &inputs)) {
            std::fprintf(stderr, "no such input file or folder: %s\n", argv[i]);
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no input to replay\n");
        return 2;
    }
    for (const auto& input : inputs) {
        std::ifstream file(input, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replaying %s (%zu bytes)\n", input.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
    return 0;
}
