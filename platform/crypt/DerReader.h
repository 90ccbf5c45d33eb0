// Reading DER (X.690 8.1): one element at a time inside a bounded run of bytes. Definite lengths
// only, as DER requires; every element must lie wholly inside its parent. The certificate
// platform's decoder reads certificates, names and extensions with it.
#pragma once

#include <cstddef>
#include <cstdint>

struct DerElement {
    uint8_t tag = 0;                   // the first identifier octet (class, form, low tag number)
    const uint8_t* begin = nullptr;    // the identifier octet: the whole element starts here
    const uint8_t* content = nullptr;  // the content octets
    size_t length = 0;                 // of the content
    size_t Size() const { return static_cast<size_t>(content - begin) + length; }
    const uint8_t* End() const { return content + length; }
};

class DerReader {
  public:
    DerReader() = default;
    DerReader(const uint8_t* data, size_t size) : pos_(data), end_(data + size) {}
    // The content of a constructed element.
    explicit DerReader(const DerElement& parent)
        : pos_(parent.content), end_(parent.content + parent.length) {}

    bool AtEnd() const { return pos_ == end_; }
    const uint8_t* Position() const { return pos_; }

    // The next element, whatever its tag; false (and nothing consumed) when the bytes left do not
    // hold a whole element.
    bool Next(DerElement* element) {
        const uint8_t* p = pos_;
        if (p == end_) return false;
        DerElement found;
        found.begin = p;
        found.tag = *p++;
        if ((found.tag & 0x1F) == 0x1F) {
            // High tag number form: base-128 octets, the last without bit 8 (X.690 8.1.2.4).
            int octets = 0;
            do {
                if (p == end_ || ++octets > 4) return false;
            } while (*p++ & 0x80);
        }
        if (p == end_) return false;
        size_t length = *p++;
        if (length & 0x80) {
            const size_t count = length & 0x7F;
            // 0x80 is the indefinite form, which DER forbids; lengths beyond 32 bits are no
            // certificate's.
            if (count == 0 || count > 4 || static_cast<size_t>(end_ - p) < count) return false;
            length = 0;
            for (size_t i = 0; i < count; ++i) length = (length << 8) | *p++;
        }
        if (length > static_cast<size_t>(end_ - p)) return false;
        found.content = p;
        found.length = length;
        pos_ = p + length;
        *element = found;
        return true;
    }

    // The next element when it carries `tag`; false otherwise (nothing consumed).
    bool Next(uint8_t tag, DerElement* element) {
        return pos_ != end_ && *pos_ == tag && Next(element);
    }

    // An optional element: true when it is absent (nothing consumed, *present false) or whole
    // (consumed, *present true); false when it is there but broken.
    bool Optional(uint8_t tag, DerElement* element, bool* present) {
        *present = pos_ != end_ && *pos_ == tag;
        return !*present || Next(element);
    }

  private:
    const uint8_t* pos_ = nullptr;
    const uint8_t* end_ = nullptr;
};
