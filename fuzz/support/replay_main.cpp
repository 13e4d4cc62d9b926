// Runs a fuzz target once over files, as a regression test: every argument is a file or a
// directory whose files (not those whose names begin with a dot) are run in name order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool runFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Named first, so that a finding's report says which input it is.
    std::fprintf(stderr, "replay: %s\n", path.c_str());
    // A copy of its own, so that the sanitizers see a read past the input's end.
    std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    auto* data = input.empty() ? nullptr : input.data();
    LLVMFuzzerTestOneInput(data, input.size());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Every path is made absolute first: a target may change the working directory.
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i)
    {
        const std::filesystem::path path = std::filesystem::absolute(argv[i]);
        std::error_code error;
        if (!std::filesystem::is_directory(path, error))
        {
            inputs.push_back(path);
            continue;
        }
        std::vector<std::filesystem::path> files;
        for (const auto& entry: std::filesystem::directory_iterator(path))
        {
            if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
                files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        inputs.insert(inputs.end(), files.begin(), files.end());
    }
    for (const auto& input: inputs)
    {
        if (!runFile(input))
            return 1;
    }
    std::printf("replay: %zu inputs, no finding\n", inputs.size());
    return inputs.empty() ? 1 : 0;
}
