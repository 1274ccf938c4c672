/*
 * Converts between a JSON tree and JSONAnyValue, a variant of scalars, arrays and objects,
 * recursively in both directions. Decoding picks arrays and objects first and scalars last.
 * Elements and members go back through decodeElement, so containers nest to any depth, with each
 * level calling checkNesting before it descends. Encoding mirrors this: encodeNested sends arrays
 * and objects to their encoders and everything else to encodeSingle. Errors are reported through
 * the decoder's or encoder's fail methods, against the enclosing container's coder.
 */
#include "model/JSONAny.hpp"

#include <cmath>

namespace model {

namespace {

constexpr const char* kCannotDecode = "Cannot decode JSONAny";
constexpr const char* kCannotEncode = "Cannot encode JSONAny";

// The kinds decodeSingle accepts; any other JSON kind falls through to a type-mismatch failure.
bool isScalar(const JSONValue& value) {
    return value.is_boolean() || value.is_number() || value.is_string() || value.is_null();
}

// `at` is the encoder for this position and `container` is the enclosing one that scalar errors
// are reported against; at the top level both are the same encoder.
OrderedJSONValue encodeNested(const JSONAnyValue& value, const Encoder& at, const Encoder& container) {
    if (const auto* array = value.get<JSONAnyArray>()) return JSONAny::encodeArray(*array, at);
    if (const auto* object = value.get<JSONAnyObject>()) return JSONAny::encodeDictionary(*object, at);
    return JSONAny::encodeSingle(value, container);
}

}  // namespace

JSONAny JSONAny::decode(const Decoder& decoder) {
    // Containers first, the scalars last.
    if (decoder.value().is_array()) return JSONAny(JSONAnyValue{decodeArray(decoder)});
    if (decoder.value().is_object()) return JSONAny(JSONAnyValue{decodeDictionary(decoder)});
    return JSONAny(decodeSingle(decoder));
}

// The scalar kinds, tried in the order boolean, integer, double, text, null.
JSONAnyValue JSONAny::decodeSingle(const Decoder& single) {
    const JSONValue& value = single.value();
    switch (value.type()) {
        case JSONValue::value_t::boolean:
            return JSONAnyValue{value.get<bool>()};
        case JSONValue::value_t::number_integer:
            return JSONAnyValue{value.get<std::int64_t>()};
        // A non-negative integer held unsigned becomes int64 when it fits, so 42 stays an integer.
        // 18446744073709551615 becomes the double 1.8446744073709552e19, which loses the digits
        // beyond double precision.
        case JSONValue::value_t::number_unsigned: {
            auto magnitude = value.get<std::uint64_t>();
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
                return JSONAnyValue{static_cast<std::int64_t>(magnitude)};
            }
            return JSONAnyValue{static_cast<double>(magnitude)};  // too large for an integer
        }
        case JSONValue::value_t::number_float:
            return JSONAnyValue{value.get<double>()};
        case JSONValue::value_t::string:
            // The string is copied into the value.
            return JSONAnyValue{value.get_ref<const std::string&>()};
        case JSONValue::value_t::null:
            return JSONAnyValue{JSONNull{}};
        default:
            // Reached only by a kind that is neither container nor scalar.
            single.fail(CodingError::Kind::typeMismatch, kCannotDecode, "JSONAny");
    }
}

// A failure is raised on the enclosing array's decoder, not on the element's.
JSONAnyValue JSONAny::decodeElement(const Decoder& element, const Decoder& array) {
    if (isScalar(element.value())) return decodeSingle(element);
    if (element.value().is_array()) return JSONAnyValue{decodeArray(element)};
    if (element.value().is_object()) return JSONAnyValue{decodeDictionary(element)};
    array.fail(CodingError::Kind::typeMismatch, kCannotDecode, "JSONAny");
}

// A member is read as an element is, the kinds in the same order.
JSONAnyValue JSONAny::decodeMember(const Decoder& member, const Decoder& object) {
    return decodeElement(member, object);
}

JSONAnyArray JSONAny::decodeArray(const Decoder& array) {
    // Checked before any element is read, so the depth limit applies at each level of nesting.
    array.checkNesting("JSONAny");
    JSONAnyArray elements;
    elements.reserve(array.value().size());
    array.forEachElement([&](const Decoder& element) { elements.push_back(decodeElement(element, array)); });
    return elements;
}

JSONAnyObject JSONAny::decodeDictionary(const Decoder& object) {
    object.checkNesting("JSONAny");
    JSONAnyObject members;
    object.keyedContainer().forEachMember([&](const std::string& key, const Decoder& member) {
        // A key met twice keeps the value read last.
        members.insert_or_assign(key, decodeMember(member, object));
    });
    return members;
}

OrderedJSONValue JSONAny::encode(const Encoder& encoder) const {
    return encodeNested(value_, encoder, encoder);
}

OrderedJSONValue JSONAny::encodeArray(const JSONAnyArray& array, const Encoder& encoder) {
    encoder.checkNesting("JSONAny");
    // Each element gets its own encoder `at`, while this array's encoder stays the container for
    // scalar errors.
    return encoder.encodeElements(array, [&](const Encoder& at, const JSONAnyValue& element) {
        return encodeNested(element, at, encoder);
    });
}

OrderedJSONValue JSONAny::encodeDictionary(const JSONAnyObject& object, const Encoder& encoder) {
    encoder.checkNesting("JSONAny");
    KeyedEncoder members(encoder);
    // Not a structured binding: clang before 16 cannot capture one in the lambda.
    for (const auto& member : object) {
        const JSONAnyValue& value = member.second;
        members.encodeWith(member.first, [&](const Encoder& at) { return encodeNested(value, at, encoder); });
    }
    // Moves the built object out of the keyed encoder.
    return std::move(members).take();
}

OrderedJSONValue JSONAny::encodeSingle(const JSONAnyValue& value, const Encoder& container) {
    return std::visit(
        [&](const auto& kind) -> OrderedJSONValue {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, JSONAnyArray> || std::is_same_v<K, JSONAnyObject>) {
                // Arrays and objects are not scalars; encodeNested never passes them here, so only
                // a direct call with one reaches this failure.
                container.failInvalidValue(kCannotEncode);
            } else if constexpr (std::is_same_v<K, double>) {
                // NaN and infinities have no JSON spelling, so they fail as invalid values.
                if (!std::isfinite(kind)) container.failInvalidValue(kCannotEncode);
                return OrderedJSONValue(kind);
            } else if constexpr (std::is_same_v<K, JSONNull>) {
                return OrderedJSONValue(nullptr);
            } else {
                return OrderedJSONValue(kind);
            }
        },
        value.kind);
}

}  // namespace model
