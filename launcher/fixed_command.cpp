// The fixed command's texts lie in the container, checked by its reader; they are expanded
// once, at the launch, into copies of their own.
#include "launcher/fixed_command.h"

#include <cstdlib>
#include <cstring>

#include "format/attached_container.h"
#include "support/build_settings.h"
#include "support/failure_output.h"
#include "support/fixed_text.h"
#include "support/spec_expansion.h"
#include "support/wide_buffer.h"

namespace {

// A text as expanded, and its placeholders' values, fit what a command line or a variable holds.
WideBuffer<kMaxCommandTextUnits + 1> Expanded;
WideBuffer<4097> PlaceholderValue;

// The value of a spec's placeholder comes from the spec's own expansion, so that both say the
// same ({TIME} and {RANDOM} are the same values as the folder's).
void appendPlaceholder(const FixedPlaceholderName& placeholder, const WideChar* text, const WideChar* buildFolder) {
    if (placeholder.placeholder == FixedPlaceholder::BuildDir) {
        appendWide(Expanded, buildFolder != nullptr ? buildFolder : WIDE(""));
        return;
    }
    WideBuffer<64> spec;
    appendWideChar(spec, WIDE('{'));
    appendNarrow(spec, placeholder.name);
    appendWideChar(spec, WIDE('}'));
    // The system gave no value (no home folder, no module path): as for a spec.
    if (!expandSpec(PlaceholderValue.text, spec.text, PlaceholderValue.capacity)) failSpecExpansion(text);
    appendWide(Expanded, PlaceholderValue.text);
}

// The text with its placeholders replaced, in Expanded. What the packer let through fits; a
// value past it (a folder from the environment longer than any the packer counted) aborts.
void expandFixedText(const WideChar* text, const WideChar* buildFolder) {
    Expanded.text[0] = 0;
    for (std::size_t at = 0; text[at] != 0;) {
        std::size_t units = 0;
        if (const FixedPlaceholderName* placeholder = placeholderAt(text, at, units)) {
            appendPlaceholder(*placeholder, text, buildFolder);
            at += units;
        } else {
            appendWideChar(Expanded, text[at++]);
        }
    }
}

WideChar* copyOfExpanded() {
    std::size_t bytes = (wideLength(Expanded.text) + 1) * sizeof(WideChar);
    auto* copy = static_cast<WideChar*>(std::malloc(bytes));
    if (copy == nullptr) std::abort();
    std::memcpy(copy, Expanded.text, bytes);
    return copy;
}

}  // namespace

void setFixedVariables(const WideChar* buildFolder) {
    const unsigned char* at = BuildFixedCommand;
    if (at == nullptr) return;
    for (std::uint32_t i = 0; i < BuildFixedArgumentCount; ++i) takeCommandText(at);
    static WideBuffer<kMaxCommandTextUnits + 1> name;
    for (std::uint32_t i = 0; i < BuildFixedVariableCount; ++i) {
        const WideChar* text = takeCommandText(at);
        std::size_t equals = 0;
        while (text[equals] != WIDE('=')) ++equals;  // the reader saw one
        name.text[0] = 0;
        for (std::size_t k = 0; k < equals; ++k) appendWideChar(name, text[k]);
        expandFixedText(text + equals + 1, buildFolder);
        // Not examined: the child's environment is the launcher's, as for its other variables.
        os.SetEnvironmentVariableW(name.text, Expanded.text);
    }
}

WideChar** withFixedArguments(WideChar** arguments, int& count, const WideChar* buildFolder) {
    if (BuildFixedCommand == nullptr || BuildFixedArgumentCount == 0 || count < 1) return arguments;
    std::size_t total = static_cast<std::size_t>(count) + BuildFixedArgumentCount;
    auto** vector = static_cast<WideChar**>(std::malloc((total + 1) * sizeof(WideChar*)));
    if (vector == nullptr) std::abort();
    vector[0] = arguments[0];
    const unsigned char* at = BuildFixedCommand;
    for (std::uint32_t i = 0; i < BuildFixedArgumentCount; ++i) {
        expandFixedText(takeCommandText(at), buildFolder);
        vector[1 + i] = copyOfExpanded();
    }
    for (int j = 1; j < count; ++j) vector[BuildFixedArgumentCount + j] = arguments[j];
    vector[total] = nullptr;
    count = static_cast<int>(total);
    return vector;
}
