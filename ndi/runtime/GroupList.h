// NDI groups: which a sender is announced in and which a finder looks in.
#pragma once

#include <string>
#include <vector>

namespace ndirt {

// Any thread; a value. As the vendor's runtime takes them: names separated by commas, compared
// without regard to case, and "public" when none is given.
class GroupList {
public:
    // Null or blank: "public".
    static GroupList parse(const char* text);

    // A finder sees a sender when they share a group.
    bool meets(const GroupList& other) const;
    bool isPublicOnly() const { return names_.size() == 1 && names_[0] == "public"; }
    // "a,b": sorted, lower case, as an announcement carries them.
    std::string text() const;

private:
    std::vector<std::string> names_;
};

}  // namespace ndirt
