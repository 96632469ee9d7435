// Text helpers between the XML parser, std::string and the model's KOSTRING fields.
#ifndef KOCONFIG_MODELTEXT_H
#define KOCONFIG_MODELTEXT_H

#include "kotypes.h"

#include <xercesc/util/XercesDefs.hpp>

#include <string>

namespace koconfig {

// UTF-8 form of a parser string; empty for null.
std::string toUtf8(const XMLCh *text);

// The bytes of a counted string (empty when it has none).
std::string textOf(const KOSTRING &text);

// Replaces the string's bytes with a copy of value.
void setText(KOSTRING &target, const std::string &value);

// Replaces a separately allocated text (freeing the old one) with a copy.
void setTextPointer(KOSTRING *&target, const std::string &value);

// Frees every text of a string list and its array; the list becomes empty.
void releaseList(KOStringList &list);

// Frees a security record and everything it holds; null is ignored.
void releaseSecurity(SecurityConfiguration *security);

}  // namespace koconfig

#endif
