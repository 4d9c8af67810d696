#pragma once

// What text extraction of a PDF cannot do without: poppler-cpp's text of its first 20 pages, with
// nothing around it. The yardstick of extract_text per PDF.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <memory>
#include <string>

namespace quillby::bench {

inline size_t raw_poppler_text(const std::string& path)
{
    const std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
    if (!document || document->is_locked())
        return 0;
    size_t chars = 0;
    for (int i = 0; i < std::min(document->pages(), 20); ++i) {
        const std::unique_ptr<poppler::page> page(document->create_page(i));
        if (page)
            chars += page->text().size();
    }
    return chars;
}

} // namespace quillby::bench
