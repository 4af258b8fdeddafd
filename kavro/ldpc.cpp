/*
 * Builds, loads and applies binary linear codes held in an ldpc_code record: parity checks as
 * adjacency lists in both directions, plus a generator of bit vectors. ldpc_load fills the record
 * from byte tables. ldpc_build grows a graph from a seed, has ldpc_derive eliminate the check
 * matrix to get the generator and information positions, and measures the girth last. ldpc_encode
 * needs the generator, while ldpc_syndrome_weight needs only the adjacency. ldpc_reduce does the
 * elimination, on rows and a column order given by its caller.
 */
#include "kavro/ldpc.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

void clear(ldpc_code* code, int n, int k, int col_weight)
{
    std::memset(code, 0, sizeof *code);
    code->n = n;
    code->k = k;
    code->m = n - k;
    code->col_weight = col_weight;
}

// Appends the edge (check c, variable v) to both adjacency lists.
void add_edge(ldpc_code* code, int c, int v)
{
    // The degree counters double as append positions and must start at zero. There is no bounds
    // test here, so callers check the degrees first.
    code->check_var[c][code->check_deg[c]++] = v;
    code->var_check[v][code->var_deg[v]++] = c;
}

uint32_t xorshift32(uint32_t& x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Tanner-graph nodes: variables 0..n-1, then checks n..n+m-1.
struct graph_bfs {
    // A node enters the queue at most once per search, so one slot per node is enough. parent is
    // not reset between searches; it is read only for nodes the current search has reached.
    std::vector<int> dist, parent, queue;
    explicit graph_bfs(int nodes) : dist(nodes), parent(nodes), queue(nodes) {}
};

template <typename Visit>
void for_neighbours(const ldpc_code* code, int node, Visit visit)
{
    const int n = code->n;
    if (node < n) {
        for (int j = 0; j < code->var_deg[node]; ++j)
            visit(n + code->var_check[node][j]);
    } else {
        const int c = node - n;
        for (int j = 0; j < code->check_deg[c]; ++j)
            visit(code->check_var[c][j]);
    }
}

// Breadth-first search from variable root; on_edge(h, t) sees every edge from
// a dequeued node h to an already visited node t other than h's parent.
// stop(h) ends the search when node h is dequeued.
template <typename OnEdge, typename Stop>
void bfs(const ldpc_code* code, graph_bfs& s, int root, OnEdge on_edge, Stop stop)
{
    std::fill(s.dist.begin(), s.dist.end(), -1);
    int head = 0, tail = 0;
    s.dist[root] = 0;
    s.parent[root] = -1;
    s.queue[tail++] = root;
    while (head < tail) {
        const int h = s.queue[head++];
        if (stop(h))
            return;
        for_neighbours(code, h, [&](int t) {
            if (s.dist[t] < 0) {
                s.dist[t] = s.dist[h] + 1;
                s.parent[t] = h;
                s.queue[tail++] = t;
            } else if (t != s.parent[h]) {
                on_edge(h, t);
            }
        });
    }
}

bool connected(const ldpc_code* code, int v, int c)
{
    for (int j = 0; j < code->var_deg[v]; ++j)
        if (code->var_check[v][j] == c)
            return true;
    return false;
}

// Keeps the checks of pool whose degree is at most 30, and of those the ones
// of the smallest degree (pool stays in increasing check order).
void keep_lightest(const ldpc_code* code, std::vector<int>& pool)
{
    int best = -1;
    for (int c : pool)
        if (code->check_deg[c] <= LDPC_MAX_CHECK_DEG - 2 && (best < 0 || code->check_deg[c] < best))
            best = code->check_deg[c];
    // If no check is light enough, best stays -1, which no degree equals, so the pool ends up
    // empty. grow_edges relies on that to detect failure.
    std::erase_if(pool, [&](int c) { return code->check_deg[c] != best; });
}

// One progressive-edge-growth attempt on a cleared record.
bool grow_edges(ldpc_code* code, uint32_t x, graph_bfs& s)
{
    const int n = code->n, m = code->m;
    std::vector<int> pool;
    pool.reserve(m);
    for (int v = 0; v < n; ++v) {
        for (int e = 0; e < code->col_weight; ++e) {
            pool.clear();
            if (e == 0) {
                // The first edge of v cannot close a cycle, so no search is needed and only the
                // check degrees are balanced.
                int low = code->check_deg[0];
                for (int c = 1; c < m; ++c)
                    low = std::min(low, code->check_deg[c]);
                if (low >= LDPC_MAX_CHECK_DEG)
                    return false;
                for (int c = 0; c < m; ++c)
                    if (code->check_deg[c] == low)
                        pool.push_back(c);
            } else {
                bfs(
                    code, s, v, [](int, int) {}, [](int) { return false; });
                // Joining v to an unreachable check closes no cycle. If all are reachable, a check
                // at distance d closes one of length d + 1, so the farthest are preferred: d = 5
                // gives a cycle of 6.
                int far = -1;
                bool unreachable = false;
                for (int c = 0; c < m; ++c) {
                    far = std::max(far, s.dist[n + c]);
                    unreachable = unreachable || s.dist[n + c] < 0;
                }
                // A check already joined to v is never a candidate: it can
                // only be at the largest distance when v reaches nothing else.
                for (int c = 0; c < m; ++c) {
                    const int d = s.dist[n + c];
                    if ((unreachable ? d < 0 : d == far) && !connected(code, v, c))
                        pool.push_back(c);
                }
                keep_lightest(code, pool);
                if (pool.empty()) {
                    // The preferred checks were all too full, so cycle length is given up and any
                    // check not yet joined to v may serve, under the same degree limit.
                    for (int c = 0; c < m; ++c)
                        if (!connected(code, v, c))
                            pool.push_back(c);
                    keep_lightest(code, pool);
                }
                if (pool.empty())
                    return false;
            }
            xorshift32(x);
            add_edge(code, pool[x % pool.size()], v);
        }
    }
    return true;
}

}  // namespace

// check_var holds the variables of all checks end to end, with check_deg giving the run lengths.
// Unsuitable sizes are refused before the record is touched; a later failure leaves it partly
// filled. The girth is not computed and stays 0.
int ldpc_load(ldpc_code* code, int n, int k, const uint8_t* check_deg, const uint8_t* check_var,
              const uint8_t* gen, const uint8_t* info_pos)
{
    if (k < 0 || k >= n || n > LDPC_MAX_LOAD_N)
        return -1;
    clear(code, n, k, 3);
    const uint8_t* var = check_var;
    for (int c = 0; c < code->m; ++c) {
        if (check_deg[c] > LDPC_MAX_CHECK_DEG)
            return -1;
        for (int j = 0; j < check_deg[c]; ++j) {
            const int v = *var++;
            if (v >= n || code->var_deg[v] >= LDPC_MAX_VAR_DEG)
                return -1;
            add_edge(code, c, v);
        }
    }
    for (int i = 0; i < k; ++i) {
        for (int w = 0; w < 3; ++w) {
            uint64_t word = 0;
            // Bytes are stored least significant first, so the loop starts from the last: 01 02
            // followed by six zero bytes gives 0x0201.
            for (int b = 7; b >= 0; --b)
                word = word << 8 | gen[24 * i + 8 * w + b];
            code->gen[i][w] = word;
        }
        if (info_pos[i] >= n)
            return -1;
        code->info_pos[i] = info_pos[i];
    }
    return 0;
}

// The codeword is the XOR of the generator rows whose information bit is set; all-zero information
// gives the all-zero codeword. Only the lowest bit of each info byte counts.
void ldpc_encode(const ldpc_code* code, const uint8_t* info, uint8_t* codeword)
{
    ldpc_vec x{};
    for (int i = 0; i < code->k; ++i)
        if (info[i] & 1)
            ldpc_xor(x, code->gen[i]);
    for (int p = 0; p < code->n; ++p)
        codeword[p] = ldpc_bit(x, p);
}

// Counts the checks with odd parity; 0 means that bits is a codeword.
int ldpc_syndrome_weight(const ldpc_code* code, const uint8_t* bits)
{
    int odd = 0;
    for (int c = 0; c < code->m; ++c) {
        int parity = 0;
        for (int j = 0; j < code->check_deg[c]; ++j)
            parity ^= bits[code->check_var[c][j]] & 1;
        odd += parity;
    }
    return odd;
}

// Gauss-Jordan elimination in place, returning the rank. Columns are tried in the given order, so
// earlier ones are preferred as pivots, and one that depends on those before it is skipped. Row i
// ends with pivot[i]; entries past the rank stay -1.
int ldpc_reduce(ldpc_vec* rows, int nrows, const int* columns, int ncols, int* pivot)
{
    std::fill(pivot, pivot + nrows, -1);
    int r = 0;
    for (int s = 0; s < ncols && r < nrows; ++s) {
        const int j = columns[s];
        int q = r;
        while (q < nrows && !ldpc_bit(rows[q], j))
            ++q;
        if (q == nrows)
            continue;
        std::swap(rows[r], rows[q]);
        // Rows above the pivot are cleared too, leaving a single 1 in each pivot column.
        // ldpc_derive needs this to read parity bits straight from the rows.
        for (int o = 0; o < nrows; ++o)
            if (o != r && ldpc_bit(rows[o], j))
                ldpc_xor(rows[o], rows[r]);
        pivot[r++] = j;
    }
    return r;
}

int ldpc_derive(ldpc_code* code)
{
    const int n = code->n, m = code->m;
    ldpc_vec rows[LDPC_MAX_N]{};
    int columns[LDPC_MAX_N], pivot_col[LDPC_MAX_N];
    bool is_pivot[LDPC_MAX_N]{};
    for (int c = 0; c < m; ++c)
        for (int j = 0; j < code->check_deg[c]; ++j)
            ldpc_set(rows[c], code->check_var[c][j]);
    for (int j = 0; j < n; ++j)
        columns[j] = j;
    // Fewer than m pivots means dependent checks. There would then be more than k free columns,
    // too many for the k generator rows.
    if (ldpc_reduce(rows, m, columns, n, pivot_col) < m)
        return -1;
    for (int r = 0; r < m; ++r)
        is_pivot[pivot_col[r]] = true;

    // Columns without a pivot carry the information, in increasing order.
    int i = 0;
    for (int f = 0; f < n; ++f) {
        if (is_pivot[f])
            continue;
        // Generator row for information bit f alone: each reduced check holding f needs its pivot
        // bit set to even out its parity. A check with pivot 2 and free columns 5 and 7 sets bit 2
        // in the rows of both 5 and 7.
        ldpc_vec& g = code->gen[i];
        g = ldpc_vec{};
        ldpc_set(g, f);
        for (int q = 0; q < m; ++q)
            if (ldpc_bit(rows[q], f))
                ldpc_set(g, pivot_col[q]);
        code->info_pos[i++] = f;
    }
    return 0;
}

int ldpc_girth(const ldpc_code* code)
{
    graph_bfs s(code->n + code->m);
    // An edge between two reached nodes closes a walk of dist(h) + dist(t) + 1 edges. For a
    // 4-cycle, the root's second check (distance 1) meets the far variable (distance 2): 1 + 2 + 1
    // = 4. Without any cycle, LDPC_NO_CYCLE is returned.
    int girth = LDPC_NO_CYCLE;
    for (int v = 0; v < code->n; ++v) {
        // A cycle closed from node h is at least 2 dist(h) long, so the search
        // stops at the first node that cannot improve on the best one.
        bfs(
            code, s, v, [&](int h, int t) { girth = std::min(girth, s.dist[h] + s.dist[t] + 1); },
            [&](int h) { return 2 * s.dist[h] >= girth; });
    }
    return girth;
}

// Deterministic: the same arguments give the same code. The first attempt that grows fully and has
// independent checks is kept, whatever its girth; after 50 failures the result is -1 and the
// record holds leftovers of the last attempt.
int ldpc_build(ldpc_code* code, int n, int k, int col_weight, uint32_t seed)
{
    if (n > LDPC_MAX_N || k >= n || k < 0 || col_weight < 1 || col_weight > LDPC_MAX_VAR_DEG)
        return -1;
    graph_bfs scratch(n + (n - k));
    const uint32_t s = seed * 0x9E3779B1u;
    for (uint32_t a = 0; a < 50; ++a) {
        // Unsigned arithmetic wraps, giving each attempt its own start value: seed 0 yields 12345,
        // then 20264. Zero is replaced because xorshift32 would never leave it.
        uint32_t x = s + 12345u + 7919u * a;
        if (x == 0)
            x = 1;
        clear(code, n, k, col_weight);
        if (grow_edges(code, x, scratch) && ldpc_derive(code) == 0) {
            code->girth = ldpc_girth(code);
            return 0;
        }
    }
    return -1;
}
