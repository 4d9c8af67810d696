// Feeds arbitrary bytes to the IMAP response reader in chunks of random sizes, as a hostile server
// could send them. Nothing may crash or hang, the bounds must hold (what the reader buffers, the
// memory and spill it charges, the size of each literal and of each response's text), every
// literal's marker must lie in its text, and the tokens and FETCH items of every untagged response
// are read to their end. The limits are small so that spilling and dropping are reached.
#include "quillby/base/errors.h"
#include "quillby/mail/imap_client.h"
#include "quillby/mail/imap_response.h"

#include <QTemporaryDir>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace quillby;

const ImapResponseLimits& limits()
{
    static QTemporaryDir spill_dir;
    static const ImapResponseLimits l = [] {
        ImapResponseLimits limits;
        limits.max_line = 512;
        limits.max_literal = 2048;
        limits.spill_literal = 256;
        limits.max_response_memory = 4096;
        limits.spill_dir = spill_dir.path();
        return limits;
    }();
    return l;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void check_untagged(const ImapUntagged& data)
{
    const ImapResponseLimits& l = limits();
    // The text before the last line is bounded, and so is each line.
    check(data.text.size() <= 2 * l.max_line);
    qsizetype previous = 0;
    for (const ImapLiteral& literal : data.literals) {
        check(literal.offset >= previous && literal.offset <= data.text.size());
        check(literal.offset > 0 && data.text.at(literal.offset - 1) == '}');
        previous = literal.offset;
        check(literal.size >= 0);
        if (literal.dropped) {
            check(literal.bytes.isEmpty() && !literal.spilled());
        } else if (literal.spilled()) {
            check(literal.size > l.spill_literal && literal.size <= l.max_literal);
            const std::optional<QByteArray> content = literal.content();
            check(content && content->size() == literal.size);
        } else {
            check(literal.size <= l.spill_literal && literal.bytes.size() == literal.size);
        }
    }
    // Every tokenizer call either moves on or ends, so the count is bounded by the text.
    ImapTokenizer tokens(data);
    qsizetype count = 0;
    for (;;) {
        const ImapToken t = tokens.next();
        if (t.kind == ImapToken::End || t.kind == ImapToken::Bad)
            break;
        if (t.kind == ImapToken::Literal)
            check(t.literal < data.literals.size());
        if (t.kind == ImapToken::Quoted)
            check(t.unquoted().size() <= t.text.size());
        check(++count <= data.text.size());
    }
    if (const std::optional<ImapFetchItems> items = imap_fetch_items(data))
        check(!items->rfc822 || *items->rfc822 < data.literals.size());
    // A listed name comes from the text or a literal held in memory; one that decodes encodes back as sent.
    if (const std::optional<ImapListEntry> entry = imap_list_entry(data)) {
        check(!entry->name.isEmpty() && entry->name.size() <= data.text.size() + l.spill_literal);
        if (const std::optional<QString> name = imap_decode_mailbox(entry->name))
            check(ImapClient::modified_utf7(*name) == entry->name);
    }
    (void)imap_numbered(data, "EXISTS");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const ImapResponseLimits& l = limits();
    ResponseReader reader(l);
    reader.begin_answer(QStringLiteral("UID FETCH"));
    const bool greeting = input.ConsumeBool();
    const bool release = input.ConsumeBool();
    try {
        if (greeting) {
            reader.feed(QByteArray::fromStdString(input.ConsumeRandomLengthString(600)));
            if (const std::optional<QByteArray> line = reader.next_line())
                check(line->size() <= l.max_line);
        }
        while (input.remaining_bytes() > 0) {
            const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(1, 300);
            const std::vector<char> chunk = input.ConsumeBytes<char>(length);
            reader.feed(QByteArrayView(chunk.data(), qsizetype(chunk.size())));
            std::vector<ImapUntagged> held;
            while (std::optional<ImapResponse> r = reader.next()) {
                if (r->kind == ImapResponse::Untagged) {
                    check_untagged(r->data);
                    held.push_back(std::move(r->data));
                } else if (r->kind == ImapResponse::Tagged) {
                    check(r->status == "OK" || r->status == "NO" || r->status == "BAD");
                }
            }
            check(reader.buffered() <= l.max_line);
            check(reader.answer_memory() <= l.max_response_memory);
            check(reader.answer_spilled() >= 0 && reader.answer_spilled() <= l.max_literal);
            if (release)
                reader.release(held);
            check(reader.answer_memory() >= 0);
        }
    } catch (const Error&) {
        // Refused as the client would refuse it; the reader is out of step now.
    }
    return 0;
}
