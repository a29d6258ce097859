#pragma once
// Puts the listing screens behind the home page's entries and its lead button.
struct ListingScreens {
    ListingScreens() = delete;
    static void install();
};
