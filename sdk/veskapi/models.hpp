// Models of the platform API: request bodies and the validation error answer. Each model
// writes its members in ascending key order and reads strictly where the API requires it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace veskapi {

// A model could not be read from JSON; what() is the decoder's message.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that may be null, plus whether it was set at all: unset members are left out
// when a model is written; set ones give the value or null.
template <class T>
class Nullable {
 public:
  void Set(T value) {
    value_ = std::move(value);
    isSet_ = true;
  }
  void SetNull() {
    value_.reset();
    isSet_ = true;
  }
  void Unset() {
    value_.reset();
    isSet_ = false;
  }
  bool IsSet() const { return isSet_; }
  // The value, or nullptr when null or unset.
  const T* Get() const { return value_ ? &*value_ : nullptr; }

 private:
  std::optional<T> value_;
  bool isSet_ = false;
};
using NullableInt32 = Nullable<int32_t>;
using NullableString = Nullable<std::string>;

struct CredentialCreate {
  std::string Kind;  // "api-key" or "mcp"
  int32_t Tier = 0;
  std::string Label;
  NullableInt32 ExpiresInDays;

  veskjson::Value ToMap() const;
  std::string MarshalJSON() const;
  // Throws DecodeError for a missing required member, an unknown member or a wrong type.
  static CredentialCreate FromValue(const veskjson::Value& v);
  static CredentialCreate UnmarshalJSON(std::string_view json);
};

struct UserInvite {
  std::string Email;
  NullableString DisplayName;
  std::string Role;  // "admin", "customer", "customer-viewer", "customer-engineer" or "customer-admin"
  NullableString ProjectId;

  veskjson::Value ToMap() const;
  std::string MarshalJSON() const;
  static UserInvite FromValue(const veskjson::Value& v);
  static UserInvite UnmarshalJSON(std::string_view json);
};

// One step of an error location: an integer or a text; reading tries the integer first.
struct LocationInner {
  std::optional<int32_t> Int32;
  std::optional<std::string> String;

  veskjson::Value ToMap() const;
  // Throws DecodeError "data failed to match schemas in anyOf(LocationInner)".
  static LocationInner FromValue(const veskjson::Value& v);
};

struct ValidationError {
  std::vector<LocationInner> Loc;
  std::string Msg;
  std::string Type;
  std::optional<veskjson::Value> Input;  // left out when absent
  std::optional<veskjson::Object> Ctx;   // left out when absent

  veskjson::Value ToMap() const;
  std::string MarshalJSON() const;
  static ValidationError FromValue(const veskjson::Value& v);
  static ValidationError UnmarshalJSON(std::string_view json);
};

// The API's 422 answer. Read leniently (unknown members are ignored); its elements strictly.
struct HTTPValidationError {
  std::optional<std::vector<ValidationError>> Detail;

  veskjson::Value ToMap() const;
  std::string MarshalJSON() const;
  static HTTPValidationError FromValue(const veskjson::Value& v);
  static HTTPValidationError UnmarshalJSON(std::string_view json);
};

}  // namespace veskapi
