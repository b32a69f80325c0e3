// Reads a PTX module's entry points and texture references (see CUDAStandinPTX.h).

#include "platform/cuda/CUDAStandinPTX.h"

namespace fmr::cudastandin {

namespace {

char ptxKind(const std::string& type) {
    if (type == ".u32" || type == ".s32" || type == ".b32") return 'i';
    if (type == ".f32") return 'f';
    if (type == ".u64" || type == ".s64" || type == ".b64") return 'p';
    return '?';
}

}  // namespace

// Appends to the vectors in `parsed` without clearing them, so a call that returns false can leave
// behind the textures and entries it had already read.
bool parseModule(const char* image, ParsedModule* parsed) {
    const std::string text(image);
    if (text.find(".version") == std::string::npos || text.find(".target") == std::string::npos ||
        text.find(".address_size 64") == std::string::npos)
        return false;
    // These counts cover the whole text, comments included; a closer that comes before its opener,
    // as in ")(", makes a count negative and fails at once.
    long braces = 0;
    long parens = 0;
    for (const char c : text) {
        braces += c == '{' ? 1 : c == '}' ? -1 : 0;
        parens += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (braces < 0 || parens < 0) return false;
    }
    if (braces != 0 || parens != 0) return false;

    std::size_t at = 0;
    while ((at = text.find(".texref", at)) != std::string::npos) {
        // Steps past ".texref" (7 characters); the name runs from the first non-blank character to
        // the next ';', so ".texref tex;" records "tex".
        at += 7;
        std::size_t begin = text.find_first_not_of(" \t", at);
        std::size_t end = text.find(';', begin);
        if (begin == std::string::npos || end == std::string::npos) return false;
        parsed->textures.push_back(text.substr(begin, end - begin));
    }
    at = 0;
    while ((at = text.find(".entry", at)) != std::string::npos) {
        at += 6;
        const std::size_t begin = text.find_first_not_of(" \t", at);
        const std::size_t open = text.find('(', begin);
        const std::size_t close = text.find(')', open);
        if (begin == std::string::npos || open == std::string::npos || close == std::string::npos)
            return false;
        // The name runs from the first non-blank after ".entry" up to '(', with trailing blanks
        // trimmed, so ".entry k\n(" gives "k".
        std::string name = text.substr(begin, open - begin);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n'))
            name.pop_back();
        std::string kinds;
        std::size_t param = open;
        // Only ".param" declarations between this entry's '(' and its ')' count; the search stops
        // at the first one found past the ')'.
        while ((param = text.find(".param", param)) != std::string::npos && param < close) {
            param += 6;
            // The type is the next dotted word, so ".param .u64 p" gives ".u64" and the kind 'p'.
            const std::size_t typeBegin = text.find('.', param);
            const std::size_t typeEnd = text.find_first_of(" \t", typeBegin);
            const char kind = ptxKind(text.substr(typeBegin, typeEnd - typeBegin));
            if (kind == '?') return false;
            kinds += kind;
        }
        // An entry with no parameters gets an empty kinds string.
        parsed->entries.emplace_back(name, kinds);
    }
    return true;
}

}  // namespace fmr::cudastandin
