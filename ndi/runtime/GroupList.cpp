// NDI groups.
#include "runtime/GroupList.h"

#include <algorithm>
#include <cctype>

namespace ndirt {

// Turns a comma-separated list into sorted, distinct, lower-case names; meets() needs that order
// for its binary search, and text() joins the names back in it. Spaces and tabs around a name go
// and blank items vanish, so " B,,a,b" gives a and b.
GroupList GroupList::parse(const char* text)
{
    GroupList list;
    std::string item;
    const auto take = [&] {
        const size_t first = item.find_first_not_of(" \t");
        const size_t last = item.find_last_not_of(" \t");
        if (first != std::string::npos)
            list.names_.push_back(item.substr(first, last - first + 1));
        item.clear();
    };
    for (const char* c = text ? text : ""; *c; ++c) {
        if (*c == ',')
            take();
        else
            item += char(std::tolower(static_cast<unsigned char>(*c)));
    }
    // The last name has no comma after it, so it is taken here.
    take();
    if (list.names_.empty())
        list.names_.push_back("public");
    std::sort(list.names_.begin(), list.names_.end());
    list.names_.erase(std::unique(list.names_.begin(), list.names_.end()), list.names_.end());
    return list;
}

bool GroupList::meets(const GroupList& other) const
{
    // One shared name is enough to return true.
    for (const std::string& name : names_)
        if (std::binary_search(other.names_.begin(), other.names_.end(), name))
            return true;
    return false;
}

std::string GroupList::text() const
{
    std::string out;
    for (const std::string& name : names_)
        out += (out.empty() ? "" : ",") + name;
    return out;
}

}  // namespace ndirt
