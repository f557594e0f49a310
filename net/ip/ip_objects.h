// The handlers of the ip objects. Each takes the words after its object
// word and returns the applet's exit status.
#pragma once

int ip_address_command(char** argv);
int ip_link_command(char** argv);
int ip_route_command(char** argv);
int ip_tunnel_command(char** argv);
int ip_rule_command(char** argv);
int ip_neigh_command(char** argv);
// The address listing with the words after "show"; the link command lists
// through it with the link family.
int ip_address_list(char** argv);
